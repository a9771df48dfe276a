#pragma once
// One running instance per user session. A second launch hands its command line and
// working directory to the running instance and ends with exit code 0.
#include <functional>
#include <string>
#include <vector>

#include "shell/plugin.hpp"

namespace korvenhale::shell {

using SecondInstanceCallback =
    std::function<void(App& app, const std::vector<std::string>& args, const std::string& cwd)>;

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondInstanceCallback callback) : callback_(std::move(callback)) {}
  std::string_view name() const override { return "single-instance"; }
  Status initialize(App& app, const Json& settings) override;

 private:
  SecondInstanceCallback callback_;
};

}  // namespace korvenhale::shell
