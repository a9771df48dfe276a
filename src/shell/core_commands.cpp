/*
 * Answers the shell's own commands of the event, window and app plugins, which handle_core_command
 * picks by plugin name. Each handler returns false for a name it does not know, so the caller can
 * go on looking; once it returns true the call has been answered through the responder, with a
 * value or an error. The argument helpers read named values from a JSON object payload and answer
 * a missing or mistyped one with the shared error text.
 */
#include "shell/core_commands.hpp"

#include <atomic>

#include "shell/app.hpp"

namespace korvenhale::shell {

std::string unsupported_command_text(std::string_view command) {
  return "command " + std::string(command) + " is not supported on this platform";
}

// A raw body, or JSON that is not an object, gives null for every key, as a missing key does; the
// pointer points into the call's payload.
const Json* argument(const Invoke& call, std::string_view key) {
  const auto* args = std::get_if<Json>(&call.request.payload);
  if (!args || !args->is_object()) return nullptr;
  auto it = args->find(key);
  return it == args->end() ? nullptr : &*it;
}

// Example: key "event", command "emit" and reason "expected a string" give "invalid args `event`
// for command `emit`: expected a string".
std::string invalid_argument_text(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
         std::string(reason);
}

// On false the error is already sent and out is untouched, so the caller must only return; a
// missing key and a non-string value differ only in the reason.
bool string_argument(Invoke& call, std::string_view command, std::string_view key, std::string& out) {
  const Json* value = argument(call, key);
  if (!value) {
    call.responder.error(invalid_argument_text(key, command, "command " + std::string(command) +
                                                                 " missing required key " + std::string(key)));
    return false;
  }
  if (!value->is_string()) {
    call.responder.error(invalid_argument_text(key, command, "expected a string"));
    return false;
  }
  out = value->get<std::string>();
  return true;
}

namespace {

// A Status carries no value, so success is answered with JSON null.
void answer(Invoke& call, const Status& status) {
  if (status) call.responder.json(nullptr);
  else call.responder.error(status.error());
}

template <class T, class ToJson>
void answer(Invoke& call, const Result<T>& result, ToJson to_json) {
  if (result) call.responder.json(to_json(*result));
  else call.responder.error(result.error());
}

Json size_json(const PhysicalSize& size) { return Json{{"width", size.width}, {"height", size.height}}; }
Json position_json(const PhysicalPosition& position) { return Json{{"x", position.x}, {"y", position.y}}; }

// Ids that pages use to drop a listener again; unique for the life of the process.
std::atomic<std::uint64_t> next_event_id{1};

// "emit_to" names its target by label, or by an object that carries the label.
std::optional<std::string> target_label(const Json* target) {
  if (!target) return std::nullopt;
  if (target->is_string()) return target->get<std::string>();
  // An object counts only when its "label" is a string; any other shape gives nothing, which
  // emit_to answers as an invalid target.
  if (target->is_object()) {
    auto label = target->find("label");
    if (label != target->end() && label->is_string()) return label->get<std::string>();
  }
  return std::nullopt;
}

// The event name is required before anything else, so even unlisten fails when "event" is missing
// or not a string.
bool handle_event(App& app, std::string_view command, Invoke& call) {
  if (command != "listen" && command != "unlisten" && command != "emit" && command != "emit_to") return false;
  std::string event;
  if (!string_argument(call, command, "event", event)) return true;
  if (command == "listen") {
    // The page keeps its own handlers; every event reaches every page and the page picks.
    call.responder.json(next_event_id.fetch_add(1));
    return true;
  }
  if (command == "unlisten") {
    // Nothing is kept per listener here, so there is nothing to drop.
    call.responder.json(nullptr);
    return true;
  }
  const Json* payload = argument(call, "payload");
  Json value = payload ? *payload : Json(nullptr);
  if (command == "emit") {
    answer(call, app.emit(event, value));
    return true;
  }
  auto target = target_label(argument(call, "target"));
  if (!target) {
    call.responder.error(invalid_argument_text("target", command, "expected a window label"));
    return true;
  }
  answer(call, app.emit_to(*target, event, value));
  return true;
}

// The window lookup comes before the name check, so an unknown name from a page whose window is
// gone is answered with kWindowGone instead of returning false.
bool handle_window(App& app, std::string_view command, Invoke& call) {
  if (command == "get_all_windows") {
    Json labels = Json::array();
    for (const auto& window : app.windows()) labels.push_back(window->label());
    call.responder.json(std::move(labels));
    return true;
  }
  // Every other command acts on the window of the calling page.
  auto window = app.get_window(call.request.window_label);
  if (!window) {
    call.responder.error(kWindowGone);
    return true;
  }
  auto as_bool = [](bool value) { return Json(value); };
  if (command == "close") answer(call, window->close());
  else if (command == "hide") answer(call, window->hide());
  else if (command == "show") answer(call, window->show());
  else if (command == "minimize") answer(call, window->minimize());
  else if (command == "unminimize") answer(call, window->unminimize());
  else if (command == "set_focus") answer(call, window->set_focus());
  else if (command == "toggle_maximize" || command == "internal_toggle_maximize") answer(call, window->toggle_maximize());
  else if (command == "start_dragging") answer(call, window->start_dragging());
  else if (command == "is_maximized") answer(call, window->is_maximized(), as_bool);
  else if (command == "is_minimized") answer(call, window->is_minimized(), as_bool);
  else if (command == "is_visible") answer(call, window->is_visible(), as_bool);
  else if (command == "is_focused") answer(call, window->is_focused(), as_bool);
  else if (command == "inner_size") answer(call, window->inner_size(), size_json);
  else if (command == "outer_size") answer(call, window->outer_size(), size_json);
  else if (command == "outer_position") answer(call, window->outer_position(), position_json);
  else if (command == "scale_factor") answer(call, window->scale_factor(), [](double f) { return Json(f); });
  else return false;
  return true;
}

bool handle_app(App& app, std::string_view command, Invoke& call) {
  const auto& context = app.context();
  if (command == "version") call.responder.json(context.config.version);
  else if (command == "name") call.responder.json(context.package.name);
  else if (command == "identifier") call.responder.json(context.config.identifier);
  else if (command == "shell_version") call.responder.json(kShellVersion);
  else if (command == "supports_multiple_windows") call.responder.json(true);
  else return false;
  return true;
}

}  // namespace

// Any other plugin returns false with nothing answered.
bool handle_core_command(App& app, std::string_view plugin, std::string_view command, Invoke& call) {
  if (plugin == "event") return handle_event(app, command, call);
  if (plugin == "window") return handle_window(app, command, call);
  if (plugin == "app") return handle_app(app, command, call);
  return false;
}

}  // namespace korvenhale::shell
