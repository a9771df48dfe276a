#include "app/startup.hpp"

#include <optional>

#include "base/fatal.hpp"
#include "app/context.hpp"
#include "dispatcher/dispatcher.hpp"
#include "callbacks/callbacks.hpp"
#include "send_links/send_links.hpp"
#include "app/data_folder.hpp"
#include "app/setup_step.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/thread.hpp"
#include "shell/app.hpp"
#include "shell/deep_link.hpp"
#include "shell/plugins.hpp"
#include "shell/single_instance.hpp"

namespace korvenhale {

inline constexpr std::size_t kContextStack = 8 * 1024 * 1024;

std::vector<std::unique_ptr<shell::Plugin>> program_plugins() {
  std::vector<std::unique_ptr<shell::Plugin>> plugins;
  plugins.push_back(std::make_unique<shell::SingleInstancePlugin>(on_second_instance));
  plugins.push_back(std::make_unique<shell::DeepLinkPlugin>());
  plugins.push_back(std::make_unique<shell::ClipboardPlugin>());
  plugins.push_back(std::make_unique<shell::DialogPlugin>());
  plugins.push_back(std::make_unique<shell::NotificationPlugin>());
  plugins.push_back(std::make_unique<shell::UpdaterPlugin>());
  plugins.push_back(std::make_unique<shell::ProcessPlugin>());
  return plugins;
}

void run_with(std::unique_ptr<shell::Backend> backend, std::vector<std::string> args,
              std::vector<std::unique_ptr<shell::Plugin>> plugins, const shell::AssetTable& assets) {
  // Under a file-size limit a write answers "File too large" rather than ending the program.
  platform::ignore_file_size_signal();
  // A soft limit of 1024 would let a crowd of local connections take every descriptor;
  // should the system refuse, the program runs on with the limit it has.
  (void)platform::raise_descriptor_limit();
  shell::Builder builder;
  builder.args(std::move(args));
  for (auto& plugin : plugins) builder.plugin(std::move(plugin));
  builder.setup(setup);
  builder.invoke_handler(invoke_handler);
  builder.on_window_event(on_window_event);

  std::optional<shell::AppContext> context;
  Status started = platform::run_thread_and_wait("context-creation", kContextStack,
                                                 [&] { context.emplace(build_context(assets)); });
  if (!started) fatal("unable to create thread with 8MiB stack: " + started.error());
  // The single-instance guard holds this folder before the setup step clears anything in it.
  auto dir = app_data_dir();
  if (!dir) {
    cannot_run("no home folder: HOME is not set; set HOME to your home folder (or XDG_DATA_HOME to an absolute "
               "folder for the program's data)");
  }
  context->data_dir = *dir;

  auto app = builder.build(std::move(*context), std::move(backend));
  if (!app) fatal("error al iniciar Korvenhale: " + app.error());
  int code = (*app)->run(on_run_event);
  (*app)->exit_now(code);
}

}  // namespace korvenhale
