#include "shell/plugins.hpp"

#include "shell/app.hpp"

namespace korvenhale::shell {

bool ClipboardPlugin::handle_command(std::string_view, Invoke&) { return false; }
bool NotificationPlugin::handle_command(std::string_view, Invoke&) { return false; }

bool ProcessPlugin::handle_command(std::string_view command, Invoke& call) {
  if (command != "exit") return false;
  const auto* args = std::get_if<Json>(&call.request.payload);
  int code = 0;
  if (args && args->is_object() && args->contains("code") && (*args)["code"].is_number_integer()) {
    code = (*args)["code"].get<int>();
  }
  call.responder.json(nullptr);
  call.app->exit(code);
  return true;
}

Status UpdaterPlugin::initialize(App&, const Json& settings) {
  settings_ = settings;
  return ok();
}

bool UpdaterPlugin::handle_command(std::string_view, Invoke&) { return false; }

}  // namespace korvenhale::shell
