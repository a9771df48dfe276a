#include "shell/plugins.hpp"

#include <limits>

#include "base/log.hpp"
#include "platform/launch.hpp"
#include "shell/app.hpp"
#include "shell/core_commands.hpp"

namespace korvenhale::shell {

// ---- Clipboard ----

bool ClipboardPlugin::handle_command(std::string_view command, Invoke& call) {
  if (command != "write_text") return false;
  std::string text;
  if (!string_argument(call, command, "text", text)) return true;
  Status written = call.app->write_clipboard_text(text);
  if (written) call.responder.json(nullptr);
  else call.responder.error(written.error());
  return true;
}

// ---- Notifications ----

bool NotificationPlugin::handle_command(std::string_view command, Invoke& call) {
  if (command == "is_permission_granted") {
    call.responder.json(true);
    return true;
  }
  if (command == "request_permission") {
    call.responder.json("granted");
    return true;
  }
  if (command != "notify") return false;
  std::string title, body;
  if (!string_argument(call, command, "title", title)) return true;
  if (argument(call, "body") && !string_argument(call, command, "body", body)) return true;
  Status shown = call.app->notify(title, body);
  if (shown) call.responder.json(nullptr);
  else call.responder.error(shown.error());
  return true;
}

// ---- Process ----

Status relaunch_current_program() {
  auto program = platform::current_executable();
  if (!program) return fail(program.error().text);
  // Without the launch's arguments: a deep link it carried must not be taken twice.
  auto started = platform::start_after_exit(*program, {});
  if (!started) return fail(started.error().text);
  return ok();
}

bool ProcessPlugin::handle_command(std::string_view command, Invoke& call) {
  if (command == "restart") {
    // The new instance starts only once this process is gone, so its single-instance
    // guard finds nothing to hand over to; this one ends through the loop, which lets
    // the exit callback shred the ephemeral files first.
    if (Status started = relaunch_(); !started) {
      call.responder.error(started.error());
      return true;
    }
    call.responder.json(nullptr);
    call.app->exit(0);
    return true;
  }
  if (command != "exit") return false;
  const Json* code = argument(call, "code");
  if (!code) {
    call.responder.error(invalid_argument_text("code", command, "command exit missing required key code"));
    return true;
  }
  if (!code->is_number_integer() || code->get<std::int64_t>() < std::numeric_limits<int>::min() ||
      code->get<std::int64_t>() > std::numeric_limits<int>::max()) {
    call.responder.error(invalid_argument_text("code", command, "expected a 32-bit integer"));
    return true;
  }
  call.responder.json(nullptr);
  call.app->exit(code->get<int>());
  return true;
}

// ---- Updater ----

Status UpdaterPlugin::initialize(App& app, const Json& settings) {
  updater::Options options;
  if (settings.is_object()) {
    if (auto endpoints = settings.find("endpoints"); endpoints != settings.end() && endpoints->is_array()) {
      for (const auto& endpoint : *endpoints) {
        if (endpoint.is_string()) options.endpoints.push_back(endpoint.get<std::string>());
      }
    }
    if (auto pubkey = settings.find("pubkey"); pubkey != settings.end() && pubkey->is_string()) {
      options.pubkey = pubkey->get<std::string>();
    }
  }
  options.current_version = app.context().config.version;
  options.download_parent = updater::default_download_parent(app.context().config.identifier);
  // Updates an earlier run downloaded, started or never installed, are of no further use;
  // a run that cannot remove them still starts, and says so.
  if (options.download_parent) {
    if (Status removed = updater::remove_leftover_downloads(*options.download_parent); !removed) {
      log::warning(removed.error());
    }
  }
  updater_ = std::make_unique<updater::Updater>(std::move(options));
  return ok();
}

bool UpdaterPlugin::handle_command(std::string_view command, Invoke& call) {
  if (command == "check") check(std::move(call));
  else if (command == "download") download(std::move(call), false);
  else if (command == "download_and_install") download(std::move(call), true);
  else if (command == "install") install(std::move(call));
  else return false;
  return true;
}

void UpdaterPlugin::check(Invoke call) {
  // Zero or less, or none, is the updater's default.
  std::chrono::milliseconds timeout{0};
  if (const Json* given = argument(call, "timeout"); given && !given->is_null()) {
    if (!given->is_number() || given->get<double>() > 86'400'000.0) {
      call.responder.error(invalid_argument_text("timeout", "check", "expected milliseconds"));
      return;
    }
    if (given->get<double>() > 0) timeout = std::chrono::milliseconds(given->get<std::int64_t>());
  }
  call.app->runtime().spawn_blocking([this, call = std::move(call), timeout]() mutable {
    auto found = updater_->check(timeout);
    if (!found) {
      call.responder.error(found.error());
      return;
    }
    {
      std::lock_guard lock(mutex_);
      pending_ = *found;
    }
    call.responder.json(*found ? updater::release_json(**found) : Json(nullptr));
  });
}

void UpdaterPlugin::download(Invoke call, bool then_install) {
  call.app->runtime().spawn_blocking([this, call = std::move(call), then_install]() mutable {
    std::lock_guard one_at_a_time(download_mutex_);
    std::optional<updater::Release> release;
    {
      std::lock_guard lock(mutex_);
      release = pending_;
    }
    if (!release) {
      call.responder.error("no update to download: check for one first");
      return;
    }
    App& app = *call.app;
    const std::string label = call.request.window_label;
    auto installer = updater_->download(*release, [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
      Json progress = Json::object();
      progress["chunkLength"] = chunk;
      progress["contentLength"] = total ? Json(*total) : Json(nullptr);
      // Fails only once the event loop has ended; a progress report is not worth a line.
      (void)app.emit_to(label, "updater://progress", progress);
    });
    if (!installer) {
      call.responder.error(installer.error());
      return;
    }
    {
      std::lock_guard lock(mutex_);
      // A download nobody installed is not kept next to the new one.
      if (verified_) {
        const platform::Path folder = verified_->parent_path();
        platform::report_left_behind(folder, platform::remove_dir_all(folder));
      }
      verified_ = *installer;
    }
    if (then_install) {
      install_verified(app, *installer, call.responder);
      return;
    }
    call.responder.json(nullptr);
  });
}

void UpdaterPlugin::install(Invoke call) {
  std::optional<platform::Path> installer;
  {
    std::lock_guard lock(mutex_);
    installer = verified_;
  }
  if (!installer) {
    call.responder.error("no verified update to install: download it first");
    return;
  }
  install_verified(*call.app, *installer, call.responder);
}

void UpdaterPlugin::install_verified(App& app, const platform::Path& installer, Responder& responder) {
  if (Status started = updater_->install(installer); !started) {
    responder.error(started.error());
    return;
  }
  // The installer replaces this program: end at once, without the exit event. The
  // ephemeral files are shredded by the next start's setup step.
  app.exit_now(0);
}

}  // namespace korvenhale::shell
