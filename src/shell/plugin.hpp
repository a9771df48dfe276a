#pragma once
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/invoke.hpp"

namespace korvenhale::shell {

class App;

// A plugin of the shell. Registered in order on the builder; initialised in that order
// when the application is built.
class Plugin {
 public:
  virtual ~Plugin() = default;
  // The plugin key ("single-instance", "deep-link", ...); its settings come from the
  // configuration under this key (null when it has none).
  virtual std::string_view name() const = 0;
  virtual Status initialize(App& /*app*/, const Json& /*settings*/) { return ok(); }
  // A command "plugin:<name>|<command>" that passed the access check. False when the
  // plugin has no such command.
  virtual bool handle_command(std::string_view /*command*/, Invoke& /*invoke*/) { return false; }
};

}  // namespace korvenhale::shell
