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

// The plugin's settings: {"desktop": {"schemes": ["korvenhale", ...]}}.
struct DeepLinkSettings {
  std::vector<std::string> schemes;  // ASCII lower case

  // Null or no "desktop" entry: no schemes. Any other shape is an error.
  static Result<DeepLinkSettings> from_json(const Json& settings);
};

class DeepLinkPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "deep-link"; }
  // Reads the settings and keeps the link of this launch for the setup step; emits nothing.
  Status initialize(App& app, const Json& settings) override;

  // Takes a deep link from a launch's arguments (program path first): exactly one
  // argument after the path that parses as a URL whose scheme is in the list. The link, in
  // its serialised form, becomes the current one and "deep-link://new-url" is emitted with
  // it as a one-element array; native listeners run during the emit, on this thread.
  void handle_args(App& app, const std::vector<std::string>& args);
  // The serialised URLs this launch carried (for the setup step).
  std::vector<std::string> current_links() const;
  const std::vector<std::string>& schemes() const { return settings_.schemes; }

  // The link `args` carry under the rule of `handle_args`, serialised; nothing otherwise.
  static std::optional<std::string> link_from(const std::vector<std::string>& args,
                                              const std::vector<std::string>& schemes);

 private:
  DeepLinkSettings settings_;
  mutable std::mutex mutex_;
  std::vector<std::string> current_;
};

}  // namespace korvenhale::shell
