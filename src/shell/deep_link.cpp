/*
 * Reads the deep-link plugin's scheme list and picks a link out of a launch's arguments, keeping
 * it under a mutex so that current_links can be read from another thread. initialize records the
 * link of this process's own launch without emitting; handle_args does the same for a later launch
 * and then emits it. current_ holds at most one link: each new one replaces the last.
 */
#include "shell/deep_link.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "shell/app.hpp"
#include "shell/url.hpp"

namespace korvenhale::shell {

// Each early return of out gives an empty scheme list; one non-string entry fails the whole
// settings, not just that entry.
Result<DeepLinkSettings> DeepLinkSettings::from_json(const Json& settings) {
  DeepLinkSettings out;
  if (settings.is_null()) return out;
  if (!settings.is_object()) return fail("deep-link settings must be an object");
  auto desktop = settings.find("desktop");
  if (desktop == settings.end() || desktop->is_null()) return out;
  if (!desktop->is_object()) return fail("deep-link settings: `desktop` must be an object");
  auto schemes = desktop->find("schemes");
  if (schemes == desktop->end()) return out;
  if (!schemes->is_array()) return fail("deep-link settings: `schemes` must be an array of texts");
  for (const auto& scheme : *schemes) {
    if (!scheme.is_string()) return fail("deep-link settings: `schemes` must be an array of texts");
    std::string name = scheme.get<std::string>();
    // Parsed schemes are lower case; so are the ones they are compared with.
    out.schemes.push_back(ascii::lower(name));
  }
  return out;
}

Status DeepLinkPlugin::initialize(App& app, const Json& settings) {
  auto parsed = DeepLinkSettings::from_json(settings);
  if (!parsed) return fail(parsed.error());
  settings_ = std::move(*parsed);
  if (auto link = link_from(app.args(), settings_.schemes)) {
    std::lock_guard lock(mutex_);
    current_ = {*link};
  }
  return ok();
}

std::optional<std::string> DeepLinkPlugin::link_from(const std::vector<std::string>& args,
                                                     const std::vector<std::string>& schemes) {
  if (args.size() != 2) return std::nullopt;
  auto url = parse_url(args[1]);
  if (!url) return std::nullopt;
  if (std::find(schemes.begin(), schemes.end(), url->scheme) == schemes.end()) return std::nullopt;
  return url->serialize();
}

void DeepLinkPlugin::handle_args(App& app, const std::vector<std::string>& args) {
  auto link = link_from(args, settings_.schemes);
  if (!link) return;
  {
    std::lock_guard lock(mutex_);
    current_ = {*link};
  }
  // An emit fails only once the event loop has ended; the link stays in current_links().
  (void)app.emit(kDeepLinkEvent, Json::array({*link}));
}

std::vector<std::string> DeepLinkPlugin::current_links() const {
  std::lock_guard lock(mutex_);
  return current_;
}

}  // namespace korvenhale::shell
