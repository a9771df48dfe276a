/*
 * Routes front-end IPC calls by command name to their handlers and delivers each result through
 * the call's responder. invoke_handler finds the name in kCommands and, by the entry's Runs value,
 * answers on the calling thread, moves the call into a shared Invoke for the runtime's blocking
 * pool, or spawns a coroutine that awaits the platform. Handlers read managed state, arguments,
 * raw bodies and headers through Inputs, whose failures carry fixed error texts, and turn results
 * into Answers with null_answer, strings_answer and raw_answer. A false return means no command
 * matched and nothing was answered.
 */
#include "dispatcher/dispatcher.hpp"

#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "biometrics/biometrics.hpp"
#include "connector/vault_lock.hpp"
#include "ephemeral/ephemeral_files.hpp"
#include "ephemeral/export_windows.hpp"
#include "watcher/alert_window.hpp"
#include "blob_cache/blob_cache.hpp"
#include "device/device_services.hpp"
#include "callbacks/callbacks.hpp"
#include "send_links/send_links.hpp"
#include "watcher/watcher.hpp"
#include "shell/app.hpp"
#include "shell/core_commands.hpp"

namespace korvenhale {

using shell::Answer;
using shell::Invoke;
using shell::invalid_argument_text;

// For example, param "cache" and command "blob_cache_read" give "state not managed for field
// `cache` on command `blob_cache_read`. You must call `.manage()` before using this command".
std::string missing_state_text(std::string_view param, std::string_view command) {
  return "state not managed for field `" + std::string(param) + "` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

namespace {

// The JSON reader's description of a value of the wrong type.
std::string describe_unexpected(const Json& value) {
  // Integers of either sign are dumped bare, so 5 becomes "integer `5`"; arrays and objects are
  // named without their contents.
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: {
      double d = value.get<double>();
      std::string text = value.dump();
      // Appends ".0" only when the value is finite and whole and its dumped text has no point or
      // exponent, so an integral double never reads like an integer; non-finite values keep their
      // dumped text.
      if (std::isfinite(d) && d == std::floor(d) && text.find_first_of(".eE") == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
    // dump quotes and escapes the text, so "abc" gives string "abc" with its quotes.
    case Json::value_t::string: return "string " + value.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unknown";
  }
}

// For example, the number 5 where a string is expected gives "invalid type: integer `5`, expected
// a string".
std::string type_mismatch(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected);
}

// Resolves a command's inputs, each failure carrying the dispatcher's exact text.
class Inputs {
 public:
  // command_ copies the command name once for every error text; call_ is a reference, so an Inputs
  // must not outlive the Invoke it reads.
  explicit Inputs(Invoke& call) : call_(call), command_(call.request.command) {}

  template <class T>
  Result<std::shared_ptr<T>> state(std::string_view param) const {
    // The object is found by its type alone; param only names the field in the error text.
    auto object = call_.app->state<T>();
    if (!object) return fail(missing_state_text(param, command_));
    return object;
  }

  Result<std::string> string(std::string_view key) const {
    auto value = lookup(key, true);
    if (!value) return fail(value.error());
    if (!(*value)->is_string()) return fail(invalid_argument_text(key, command_, type_mismatch(**value, "a string")));
    return (*value)->get<std::string>();
  }

  Result<std::optional<std::string>> optional_string(std::string_view key) const {
    auto value = lookup(key, false);
    if (!value) return fail(value.error());
    // A missing key and an explicit JSON null both give an empty optional; any other non-string is
    // a type error.
    if (*value == nullptr || (*value)->is_null()) return std::optional<std::string>{};
    if (!(*value)->is_string()) return fail(invalid_argument_text(key, command_, type_mismatch(**value, "a string")));
    return std::optional<std::string>((*value)->get<std::string>());
  }

  Result<bool> boolean(std::string_view key) const {
    auto value = lookup(key, true);
    if (!value) return fail(value.error());
    if (!(*value)->is_boolean()) return fail(invalid_argument_text(key, command_, type_mismatch(**value, "a boolean")));
    return (*value)->get<bool>();
  }

  Result<std::vector<std::string>> strings(std::string_view key) const {
    auto value = lookup(key, true);
    if (!value) return fail(value.error());
    const Json& list = **value;
    if (!list.is_array()) return fail(invalid_argument_text(key, command_, type_mismatch(list, "a sequence")));
    std::vector<std::string> out;
    for (const auto& item : list) {
      // The whole list fails on the first non-string item, and the error names that item's type,
      // not the list's.
      if (!item.is_string()) return fail(invalid_argument_text(key, command_, type_mismatch(item, "a string")));
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  Result<const Bytes*> raw_body() const {
    // Only a Bytes payload is accepted; a JSON payload of any shape fails with "expected raw
    // bytes".
    if (const auto* bytes = std::get_if<Bytes>(&call_.request.payload)) return bytes;
    return fail("expected raw bytes");
  }

  std::optional<std::string> header(std::string_view name) const { return call_.request.headers.get(name); }

  Result<shell::WindowRef> window() const {
    // Found by the calling window's label; once that window has closed, the call fails with
    // shell::kWindowGone.
    auto window = call_.app->get_window(call_.request.window_label);
    if (!window) return fail(shell::kWindowGone);
    return window;
  }

 private:
  // The argument's JSON value; nullptr for an optional key that is missing.
  Result<const Json*> lookup(std::string_view key, bool required) const {
    const auto* args = std::get_if<Json>(&call_.request.payload);
    if (!args) {
      return fail(invalid_argument_text(key, command_,
                                    "command " + command_ + " expected a value for key " + std::string(key) +
                                        " but the IPC call used a bytes payload"));
    }
    // A JSON payload that is not an object counts as having no keys, so a required key fails as
    // missing and an optional one reads as absent.
    if (args->is_object()) {
      auto it = args->find(std::string(key));
      if (it != args->end()) return &*it;
    }
    if (!required) return static_cast<const Json*>(nullptr);
    return fail(invalid_argument_text(key, command_,
                                  "command " + command_ + " missing required key " + std::string(key)));
  }

  Invoke& call_;
  std::string command_;
};

// Answers: a JSON value, raw bytes, null for commands without a result, or the error text.
void answer(Invoke& call, Result<Answer> outcome) {
  // Each Invoke is answered once here, with either the value or the error text.
  if (outcome) call.responder.respond(std::move(*outcome));
  else call.responder.error(outcome.error());
}
// A successful Status becomes JSON null; a failed one passes its text through unchanged.
Result<Answer> null_answer(const Status& status) {
  if (!status) return fail(status.error());
  return Answer::of_json(nullptr);
}
Result<Answer> strings_answer(const std::vector<std::string>& list) { return Answer::of_json(Json(list)); }
template <typename Raw>
Result<Answer> raw_answer(Result<Raw> bytes) {
  if (!bytes) return fail(bytes.error());
  return Answer::of_raw(std::move(*bytes));
}

// ---- Inline commands ----

Result<Answer> cmd_device_name(Invoke&) {
  auto name = device_name();
  // device_name never fails, so no usable name is answered as JSON null, not as an error.
  return Answer::of_json(name ? Json(*name) : Json(nullptr));
}

Result<Answer> cmd_set_screen_protection(Invoke& call) {
  Inputs in(call);
  // The window is checked before the argument, so a closed window is reported even when `enable`
  // is missing or of the wrong type.
  auto window = in.window();
  if (!window) return fail(window.error());
  auto enable = in.boolean("enable");
  if (!enable) return fail(enable.error());
  return null_answer(set_screen_protection(**window, *enable));
}

Result<Answer> cmd_take_send_links(Invoke& call) {
  auto state = Inputs(call).state<SendLinkQueue>("state");
  if (!state) return fail(state.error());
  return strings_answer(take_send_links(**state));
}

Result<Answer> cmd_blob_cache_read(Invoke& call) {
  Inputs in(call);
  auto cache = in.state<BlobCache>("cache");
  if (!cache) return fail(cache.error());
  auto id = in.string("id");
  if (!id) return fail(id.error());
  return raw_answer(blob_cache_read(**cache, *id));
}

Result<Answer> cmd_blob_cache_write(Invoke& call) {
  Inputs in(call);
  auto cache = in.state<BlobCache>("cache");
  if (!cache) return fail(cache.error());
  auto body = in.raw_body();
  if (!body) return fail(body.error());
  // The body is raw bytes, so the blob id travels in the x-blob-id header; an absent header
  // reaches blob_cache_write as an empty optional.
  return null_answer(blob_cache_write(**cache, **body, in.header("x-blob-id")));
}

Result<Answer> cmd_blob_cache_remove(Invoke& call) {
  Inputs in(call);
  auto cache = in.state<BlobCache>("cache");
  if (!cache) return fail(cache.error());
  auto id = in.string("id");
  if (!id) return fail(id.error());
  return null_answer(blob_cache_remove(**cache, *id));
}

Result<Answer> cmd_blob_cache_usage(Invoke& call) {
  auto cache = Inputs(call).state<BlobCache>("cache");
  if (!cache) return fail(cache.error());
  return Answer::of_json(Json(blob_cache_usage(**cache)));
}

Result<Answer> cmd_blob_cache_clear(Invoke& call) {
  auto cache = Inputs(call).state<BlobCache>("cache");
  if (!cache) return fail(cache.error());
  return null_answer(blob_cache_clear(**cache));
}

Result<Answer> cmd_create_ephemeral_file(Invoke& call) {
  Inputs in(call);
  auto files = in.state<EphemeralFiles>("files");
  if (!files) return fail(files.error());
  auto body = in.raw_body();
  if (!body) return fail(body.error());
  // The file name comes from the x-file-name header for the same reason; the answer is the created
  // file's path as a JSON string.
  auto path = create_ephemeral_file(**files, **body, in.header("x-file-name"));
  if (!path) return fail(path.error());
  return Answer::of_json(Json(*path));
}

Result<Answer> cmd_destroy_ephemeral_file(Invoke& call) {
  Inputs in(call);
  auto files = in.state<EphemeralFiles>("files");
  if (!files) return fail(files.error());
  auto path = in.string("path");
  if (!path) return fail(path.error());
  return null_answer(destroy_ephemeral_file(**files, *path));
}

Result<Answer> cmd_export_window_file(Invoke& call) {
  Inputs in(call);
  auto window = in.window();
  if (!window) return fail(window.error());
  auto files = in.state<EphemeralFiles>("files");
  if (!files) return fail(files.error());
  auto info = export_window_file(**window, **files);
  if (!info) return fail(info.error());
  return Answer::of_json(to_json(*info));
}

Result<Answer> cmd_set_vault_locked(Invoke& call) {
  Inputs in(call);
  auto lock = in.state<VaultLock>("lock");
  if (!lock) return fail(lock.error());
  auto files = in.state<EphemeralFiles>("files");
  if (!files) return fail(files.error());
  auto locked = in.boolean("locked");
  if (!locked) return fail(locked.error());
  // Both the lock and the ephemeral files must be managed before the flag is read;
  // set_vault_locked receives the app as well.
  return null_answer(set_vault_locked(*call.app, **lock, **files, *locked));
}

// Shared by the three watcher commands so that their missing-state errors all name the field
// `watcher`.
Result<std::shared_ptr<WatcherState>> watcher_state(const Inputs& in) { return in.state<WatcherState>("watcher"); }

Result<Answer> cmd_update_watched_paths(Invoke& call) {
  Inputs in(call);
  auto watcher = watcher_state(in);
  if (!watcher) return fail(watcher.error());
  auto paths = in.strings("paths");
  if (!paths) return fail(paths.error());
  return null_answer(update_watched_paths(*call.app, **watcher, *paths));
}

Result<Answer> cmd_read_detected_file(Invoke& call) {
  Inputs in(call);
  auto watcher = watcher_state(in);
  if (!watcher) return fail(watcher.error());
  auto path = in.string("path");
  if (!path) return fail(path.error());
  return raw_answer(read_detected_file(**watcher, *path));
}

Result<Answer> cmd_shred_and_delete_file(Invoke& call) {
  Inputs in(call);
  auto watcher = watcher_state(in);
  if (!watcher) return fail(watcher.error());
  auto path = in.string("path");
  if (!path) return fail(path.error());
  return null_answer(shred_and_delete_file(**watcher, *path));
}

Result<Answer> cmd_default_watch_paths(Invoke&) { return strings_answer(default_watch_paths()); }

Result<Answer> cmd_close_sensitive_alert(Invoke& call) {
  close_sensitive_alert(*call.app);
  return Answer::of_json(nullptr);
}

// ---- Task commands (they wait for the user: run on the blocking pool, one thread each) ----

Result<Answer> cmd_pick_directory(Invoke& call) {
  // Runs on a blocking-pool thread because the picker waits for the user; a cancel is answered as
  // null, not as an error.
  auto folder = pick_directory(*call.app);
  if (!folder) return fail(folder.error());
  return Answer::of_json(*folder ? Json(**folder) : Json(nullptr));
}

Result<Answer> cmd_open_export_window(Invoke& call) {
  Inputs in(call);
  auto files = in.state<EphemeralFiles>("files");
  if (!files) return fail(files.error());
  auto path = in.string("path");
  if (!path) return fail(path.error());
  return null_answer(open_export_window(*call.app, **files, *path));
}

Result<Answer> cmd_drag_export_file(Invoke& call) {
  Inputs in(call);
  auto window = in.window();
  if (!window) return fail(window.error());
  auto files = in.state<EphemeralFiles>("files");
  if (!files) return fail(files.error());
  return null_answer(drag_export_file(*call.app, **window, **files));
}

Result<Answer> cmd_show_sensitive_alert(Invoke& call) { return null_answer(show_sensitive_alert(*call.app)); }

// ---- Commands that await the platform ----

boost::asio::awaitable<void> cmd_check_biometrics_available(std::shared_ptr<Invoke> call) {
  // call is a shared_ptr, so the Invoke stays alive across the suspension until the responder is
  // used.
  auto pending = biometrics::check_biometrics_available(*call->app);
  bool available = co_await std::move(pending);
  call->responder.json(available);
}

boost::asio::awaitable<void> cmd_verify_biometrics(std::shared_ptr<Invoke> call) {
  // Argument errors are answered at once, before any platform call is made.
  auto prompt = Inputs(*call).optional_string("prompt");
  if (!prompt) {
    call->responder.error(prompt.error());
    co_return;
  }
  // An absent or null `prompt` falls back to biometrics::kDefaultPrompt.
  auto pending = biometrics::verify(*call->app, prompt->value_or(biometrics::kDefaultPrompt));
  auto verified = co_await std::move(pending);
  if (verified) call->responder.json(*verified);
  else call->responder.error(verified.error());
}

// How invoke_handler runs a command: on the caller's thread, on the blocking pool, or as a spawned
// coroutine.
enum class Runs { inline_, task, awaiting };

struct Command {
  std::string_view name;
  Runs runs;
  // body is set for inline_ and task entries and await_body only for awaiting ones; invoke_handler
  // calls whichever one the Runs value selects.
  Result<Answer> (*body)(Invoke&) = nullptr;
  boost::asio::awaitable<void> (*await_body)(std::shared_ptr<Invoke>) = nullptr;
};

// The array size must equal the number of entries listed; adding a command means raising it to
// match.
const std::array<Command, 23> kCommands = {{
    {"device_name", Runs::inline_, cmd_device_name},
    {"pick_directory", Runs::task, cmd_pick_directory},
    {"set_screen_protection", Runs::inline_, cmd_set_screen_protection},
    {"check_biometrics_available", Runs::awaiting, nullptr, cmd_check_biometrics_available},
    {"verify_biometrics", Runs::awaiting, nullptr, cmd_verify_biometrics},
    {"take_send_links", Runs::inline_, cmd_take_send_links},
    {"blob_cache_read", Runs::inline_, cmd_blob_cache_read},
    {"blob_cache_write", Runs::inline_, cmd_blob_cache_write},
    {"blob_cache_remove", Runs::inline_, cmd_blob_cache_remove},
    {"blob_cache_usage", Runs::inline_, cmd_blob_cache_usage},
    {"blob_cache_clear", Runs::inline_, cmd_blob_cache_clear},
    {"create_ephemeral_file", Runs::inline_, cmd_create_ephemeral_file},
    {"destroy_ephemeral_file", Runs::inline_, cmd_destroy_ephemeral_file},
    {"open_export_window", Runs::task, cmd_open_export_window},
    {"export_window_file", Runs::inline_, cmd_export_window_file},
    {"drag_export_file", Runs::task, cmd_drag_export_file},
    {"set_vault_locked", Runs::inline_, cmd_set_vault_locked},
    {"update_watched_paths", Runs::inline_, cmd_update_watched_paths},
    {"read_detected_file", Runs::inline_, cmd_read_detected_file},
    {"shred_and_delete_file", Runs::inline_, cmd_shred_and_delete_file},
    {"default_watch_paths", Runs::inline_, cmd_default_watch_paths},
    {"show_sensitive_alert", Runs::task, cmd_show_sensitive_alert},
    {"close_sensitive_alert", Runs::inline_, cmd_close_sensitive_alert},
}};

}  // namespace

bool invoke_handler(Invoke& call) {
  const Command* command = nullptr;
  // The scan does not stop at a match, so if a name were listed twice, the last entry would win.
  for (const auto& entry : kCommands) {
    if (entry.name == call.request.command) command = &entry;
  }
  if (!command) return false;
  switch (command->runs) {
    case Runs::inline_:
      answer(call, command->body(call));
      break;
    case Runs::task: {
      // The call must outlive this function, so it is moved into shared ownership; the caller's
      // Invoke is moved from and must not be used afterwards.
      auto owned = std::make_shared<Invoke>(std::move(call));
      // The lambda keeps its own copy of the shared_ptr, so the Invoke lives on the pool thread
      // until answer returns.
      owned->app->runtime().spawn_blocking([owned, body = command->body] { answer(*owned, body(*owned)); });
      break;
    }
    case Runs::awaiting: {
      auto owned = std::make_shared<Invoke>(std::move(call));
      // The coroutine receives the owning pointer; this function returns before it answers.
      owned->app->spawn(command->await_body(owned));
      break;
    }
  }
  // True only means the command was found; task and awaiting commands answer later, on another
  // thread or after a suspension.
  return true;
}

}  // namespace korvenhale
