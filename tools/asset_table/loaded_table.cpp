/*
 * Builds the in-memory table's served view: the constructor moves the contents in, then view fills
 * the member vectors from them and builds the table's data over those vectors.
 */
#include "loaded_table.hpp"

namespace korvenhale::tools {

// table_ is declared after contents_ and the four vectors, so they are already built when view
// fills them.
LoadedAssetTable::LoadedAssetTable(TableContents contents)
    : contents_(std::move(contents)), table_(view(contents_, files_, scripts_, pages_, page_hashes_)) {}

shell::AssetTableData LoadedAssetTable::view(const TableContents& contents, std::vector<shell::StoredAsset>& files,
                                             std::vector<shell::StoredHash>& scripts,
                                             std::vector<shell::StoredPage>& pages,
                                             std::vector<std::vector<shell::StoredHash>>& page_hashes) {
  for (const auto& file : contents.files.slots) files.push_back({file.key, file.stream});
  for (const auto& hash : contents.script_hashes) scripts.push_back({shell::ScriptHash::Kind::script, hash});
  page_hashes.resize(contents.pages.slots.size());
  for (std::size_t i = 0; i < contents.pages.slots.size(); ++i) {
    for (const auto& hash : contents.pages.slots[i].hashes) {
      page_hashes[i].push_back({shell::ScriptHash::Kind::script, hash});
    }
  }
  // Pages are made only after every page's hash list is complete, since further push_backs could
  // move the elements a page refers to.
  for (std::size_t i = 0; i < contents.pages.slots.size(); ++i) {
    pages.push_back({contents.pages.slots[i].key, page_hashes[i]});
  }
  return {{contents.files.seed, contents.files.displacements, files},
          scripts,
          {contents.pages.seed, contents.pages.displacements, pages}};
}

}  // namespace korvenhale::tools
