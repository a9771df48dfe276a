#pragma once
// The registered plugins that give the front end clipboard writing, dialogs,
// notifications, process exit and restart, and the self-updater.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/files.hpp"
#include "shell/plugin.hpp"
#include "shell/updater.hpp"

namespace korvenhale::shell {

class ClipboardPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "clipboard-manager"; }
  bool handle_command(std::string_view command, Invoke& call) override;
};

class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
};

class NotificationPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "notification"; }
  bool handle_command(std::string_view command, Invoke& call) override;
};

// Starts the program anew once this process has ended.
using Relauncher = std::function<Status()>;
Status relaunch_current_program();

class ProcessPlugin final : public Plugin {
 public:
  explicit ProcessPlugin(Relauncher relaunch = relaunch_current_program) : relaunch_(std::move(relaunch)) {}
  std::string_view name() const override { return "process"; }
  bool handle_command(std::string_view command, Invoke& call) override;

 private:
  Relauncher relaunch_;
};

class UpdaterPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }
  // Reads `endpoints` and `pubkey` of its settings; the running version is the program's.
  // Downloads go to the per-user "updates" folder, cleared of earlier runs' downloads here.
  Status initialize(App& app, const Json& settings) override;
  bool handle_command(std::string_view command, Invoke& call) override;

 private:
  void check(Invoke call);
  void download(Invoke call, bool then_install);
  void install(Invoke call);
  // Starts the verified installer and ends the process; answers the call only on failure.
  void install_verified(App& app, const platform::Path& installer, Responder& responder);

  std::unique_ptr<updater::Updater> updater_;
  std::mutex mutex_;
  std::optional<updater::Release> pending_;     // the last check's offer
  std::optional<platform::Path> verified_;      // its installer, downloaded and verified
  std::mutex download_mutex_;                   // one download at a time
};

}  // namespace korvenhale::shell
