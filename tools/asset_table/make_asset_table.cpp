// Build tool: compiles a front-end build folder into C++ source that holds the embedded
// asset table as constant data.
// Usage: make_asset_table <front-end folder> <output.cpp> [brotli quality 0-11]
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "table_builder.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: make_asset_table <front-end folder> <output.cpp> [quality]\n";
    return 2;
  }
  int quality = korvenhale::tools::kDefaultQuality;
  if (argc == 4) {
    const std::string_view text = argv[3];
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), quality);
    if (error != std::errc() || end != text.data() + text.size() || quality < 0 || quality > 11) {
      std::cerr << "make_asset_table: quality must be 0 to 11\n";
      return 2;
    }
  }
  try {
    const fs::path folder = argv[1];
    if (!fs::is_directory(folder)) {
      std::cerr << "make_asset_table: " << folder.string() << " is not a folder\n";
      return 1;
    }
    const auto files = korvenhale::tools::read_folder(folder);
    const auto table = korvenhale::tools::build_table(files, quality);
    const std::string source = korvenhale::tools::write_table_source(table);
    // Write beside the target and rename, so that an interrupted build leaves no half file.
    const fs::path output = argv[2];
    fs::path partial = output;
    partial += ".partial";
    {
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      out << source;
      if (!out.flush()) {
        std::cerr << "make_asset_table: cannot write " << partial.string() << "\n";
        return 1;
      }
    }
    fs::rename(partial, output);
  } catch (const std::exception& error) {
    std::cerr << "make_asset_table: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
