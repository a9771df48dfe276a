#include "shell/assets.hpp"

namespace korvenhale::shell {

// A first, plain form of the asset protocol: exact key or the entry page.
AssetResponse serve_asset(const AssetTable& table, std::string_view csp, std::string_view url) {
  std::string_view path = url;
  if (path.starts_with(kAppOrigin)) path.remove_prefix(kAppOrigin.size());
  else path = {};
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  std::string key = path.empty() || path == "/" ? "/index.html" : std::string(path);
  auto bytes = table.find_asset(key);
  if (!bytes) {
    key = "/index.html";
    bytes = table.find_asset(key);
  }
  if (!bytes) return AssetResponse{404, {}, to_bytes("asset not found: " + std::string(path))};
  AssetResponse response;
  response.body = std::move(*bytes);
  if (key.ends_with(".html")) {
    std::string policy(csp);
    policy += "; script-src 'self'";
    for (const auto& hash : table.script_hashes_for(key)) policy += " " + hash.text;
    response.headers.emplace_back("Content-Type", "text/html");
    response.headers.emplace_back("Content-Security-Policy", policy);
  } else if (key.ends_with(".js")) {
    response.headers.emplace_back("Content-Type", "text/javascript");
  } else if (key.ends_with(".css")) {
    response.headers.emplace_back("Content-Type", "text/css");
  }
  return response;
}

}  // namespace korvenhale::shell
