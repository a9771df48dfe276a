#pragma once
// A table built in memory by the build step's code and served through the same class as
// the compiled-in one: for tests and benchmarks that need tables of their own.
#include <vector>

#include "shell/asset_table.hpp"
#include "table_builder.hpp"

namespace korvenhale::tools {

// The table served from memory, through the same class as the compiled-in one. It points
// into its own members, so it stays where it was made.
class LoadedAssetTable {
 public:
  explicit LoadedAssetTable(TableContents contents);
  LoadedAssetTable(const LoadedAssetTable&) = delete;
  LoadedAssetTable& operator=(const LoadedAssetTable&) = delete;

  const shell::EmbeddedAssetTable& table() const { return table_; }
  const TableContents& contents() const { return contents_; }

 private:
  static shell::AssetTableData view(const TableContents& contents, std::vector<shell::StoredAsset>& files,
                                    std::vector<shell::StoredHash>& scripts, std::vector<shell::StoredPage>& pages,
                                    std::vector<std::vector<shell::StoredHash>>& page_hashes);

  TableContents contents_;
  std::vector<shell::StoredAsset> files_;
  std::vector<shell::StoredHash> scripts_;
  std::vector<shell::StoredPage> pages_;
  std::vector<std::vector<shell::StoredHash>> page_hashes_;
  shell::EmbeddedAssetTable table_;
};

}  // namespace korvenhale::tools
