#pragma once
// The deep-link facility: URLs of the program's schemes from a launch's command line.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/plugin.hpp"

namespace korvenhale::shell {

inline constexpr const char* kDeepLinkEvent = "deep-link://new-url";

class DeepLinkPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "deep-link"; }
  Status initialize(App& app, const Json& settings) override;

  // Takes a deep link from a launch's arguments (program path first): exactly one
  // argument after the path, a URL whose scheme is in the list. The link becomes the
  // current one and "deep-link://new-url" is emitted with it.
  void handle_args(App& app, const std::vector<std::string>& args);
  // The serialised URLs this launch carried (for the setup step).
  std::vector<std::string> current_links() const;
  const std::vector<std::string>& schemes() const { return schemes_; }

 private:
  std::optional<std::string> link_from(const std::vector<std::string>& args) const;
  std::vector<std::string> schemes_;
  mutable std::mutex mutex_;
  std::vector<std::string> current_;
};

}  // namespace korvenhale::shell
