#include "shell/deep_link.hpp"

#include "shell/app.hpp"

namespace korvenhale::shell {

Status DeepLinkPlugin::initialize(App& app, const Json& settings) {
  if (settings.is_object() && settings.contains("desktop") && settings["desktop"].contains("schemes")) {
    for (const auto& scheme : settings["desktop"]["schemes"]) schemes_.push_back(scheme.get<std::string>());
  }
  if (auto link = link_from(app.args())) {
    std::lock_guard lock(mutex_);
    current_ = {*link};
  }
  return ok();
}

std::optional<std::string> DeepLinkPlugin::link_from(const std::vector<std::string>& args) const {
  if (args.size() != 2) return std::nullopt;
  const std::string& text = args[1];
  auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string scheme = text.substr(0, colon);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& allowed : schemes_) {
    if (allowed == scheme) return scheme + text.substr(colon);
  }
  return std::nullopt;
}

void DeepLinkPlugin::handle_args(App& app, const std::vector<std::string>& args) {
  auto link = link_from(args);
  if (!link) return;
  {
    std::lock_guard lock(mutex_);
    current_ = {*link};
  }
  (void)app.emit(kDeepLinkEvent, Json::array({*link}));
}

std::vector<std::string> DeepLinkPlugin::current_links() const {
  std::lock_guard lock(mutex_);
  return current_;
}

}  // namespace korvenhale::shell
