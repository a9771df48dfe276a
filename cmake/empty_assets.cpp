/*
 * Supplies an asset table that holds nothing: every lookup misses, the listing is empty and every
 * page gets no script hashes.
 */
#include "shell/assets.hpp"

namespace korvenhale::shell {

namespace {
class EmptyTable final : public AssetTable {
 public:
  std::optional<Bytes> find_asset(std::string_view) const override { return std::nullopt; }
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets() const override { return {}; }
  std::vector<ScriptHash> script_hashes_for(std::string_view) const override { return {}; }
};
}  // namespace

const AssetTable& embedded_assets() {
  // Built once on first call, so every caller shares one table.
  static const EmptyTable table;
  return table;
}

}  // namespace korvenhale::shell
