#pragma once
// The registered plugins that give the front end clipboard writing, dialogs,
// notifications and process exit/restart.
#include "shell/plugin.hpp"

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

class ProcessPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
  bool handle_command(std::string_view command, Invoke& call) override;
};

class UpdaterPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }
  Status initialize(App& app, const Json& settings) override;
  bool handle_command(std::string_view command, Invoke& call) override;

 private:
  Json settings_;
};

}  // namespace korvenhale::shell
