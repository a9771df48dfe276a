#include "shell/core_commands.hpp"

#include "shell/app.hpp"

namespace korvenhale::shell {

namespace {

const Json* argument(const Invoke& call, const char* key) {
  const auto* args = std::get_if<Json>(&call.request.payload);
  if (!args || !args->is_object()) return nullptr;
  auto it = args->find(key);
  return it == args->end() ? nullptr : &*it;
}

void answer(Invoke& call, const Status& status) {
  if (status) call.responder.json(nullptr);
  else call.responder.error(status.error());
}

bool handle_event(App& app, std::string_view command, Invoke& call) {
  if (command == "listen" || command == "unlisten") {
    // Pages keep their own listener lists; the shell delivers every event to every page.
    call.responder.json(nullptr);
    return true;
  }
  const Json* event = argument(call, "event");
  const Json* payload = argument(call, "payload");
  Json value = payload ? *payload : Json(nullptr);
  if (!event || !event->is_string()) {
    call.responder.error("missing event name");
    return true;
  }
  if (command == "emit") {
    answer(call, app.emit(event->get<std::string>(), value));
    return true;
  }
  if (command == "emit_to") {
    const Json* target = argument(call, "target");
    if (!target || !target->is_string()) {
      call.responder.error("missing target label");
      return true;
    }
    answer(call, app.emit_to(target->get<std::string>(), event->get<std::string>(), value));
    return true;
  }
  return false;
}

bool handle_window(App& app, std::string_view command, Invoke& call) {
  auto window = app.get_window(call.request.window_label);
  if (!window) {
    call.responder.error(kWindowGone);
    return true;
  }
  if (command == "close") return answer(call, window->close()), true;
  if (command == "hide") return answer(call, window->hide()), true;
  if (command == "show") return answer(call, window->show()), true;
  if (command == "minimize") return answer(call, window->minimize()), true;
  if (command == "unminimize") return answer(call, window->unminimize()), true;
  if (command == "set_focus") return answer(call, window->set_focus()), true;
  return false;
}

}  // namespace

bool handle_core_command(App& app, std::string_view plugin, std::string_view command, Invoke& call) {
  if (plugin == "event") return handle_event(app, command, call);
  if (plugin == "window") return handle_window(app, command, call);
  return false;
}

}  // namespace korvenhale::shell
