#pragma once
// The front end compiled into the program, and the asset protocol that serves it under
// the application's own origin.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"

namespace korvenhale::shell {

struct ScriptHash {
  enum class Kind { script, style };
  Kind kind = Kind::script;
  std::string text;  // "'sha256-<Base64>'"
  bool operator==(const ScriptHash&) const = default;
};

class AssetTable {
 public:
  virtual ~AssetTable() = default;
  // The uncompressed bytes of the file with exactly this key, or nothing.
  virtual std::optional<Bytes> find_asset(std::string_view key) const = 0;
  // Every (key, stored bytes) pair in slot order, without decompressing.
  virtual std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets() const = 0;
  // The script hashes, then the page's own hashes when the page has an entry.
  virtual std::vector<ScriptHash> script_hashes_for(std::string_view page_key) const = 0;
};

// The table generated from the front-end build folder (linked from the assets library).
const AssetTable& embedded_assets();

struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
};

// The application's own origin, as pages see it.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";

// Answers one request of the application's origin: path rules, candidates, media type,
// and the content security policy (with script hashes) for HTML pages.
AssetResponse serve_asset(const AssetTable& table, std::string_view csp, std::string_view url);

}  // namespace korvenhale::shell
