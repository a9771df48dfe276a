// Build tool: compiles a front-end build folder into C++ source that holds the embedded
// asset table as constant data.
// Usage: make_asset_table [--quality N] [--depfile FILE] <front-end folder> <output.cpp>
// The depfile names every file and every folder under the front-end folder (but for names a
// depfile cannot carry): an edited file changes its own time, an added, removed or renamed
// one its folder's, so either rebuilds the table.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "table_builder.hpp"

namespace fs = std::filesystem;

namespace {

// Whether Ninja, and CMake's rewriting of the depfile, both read this path back as it is:
// quotes, backslashes, "#" and "$" they split or change.
bool depfile_safe(const std::string& path) {
  constexpr std::string_view kPlain = "+-_.,/~@%=:()[]{}! ";
  return std::all_of(path.begin(), path.end(), [&](unsigned char c) {
    return std::isalnum(c) || c >= 0x80 || kPlain.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Escapes a path for a Makefile-style depfile.
std::string depfile_path(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == ' ') out += '\\';
    out += c;
  }
  return out;
}

void write_atomically(const fs::path& target, const std::string& text) {
  // Beside the target, then renamed: an interrupted build leaves no half file.
  fs::path partial = target;
  partial += ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + partial.string());
  }
  fs::rename(partial, target);
}

std::string depfile_text(const fs::path& output, const fs::path& folder) {
  std::string text = depfile_path(output.string()) + ":";
  auto add = [&](const fs::path& path) {
    // A file left out is still covered for additions and removals by its folder's time.
    const std::string name = path.string();
    if (!depfile_safe(name)) return;
    text += " \\\n  " + depfile_path(name);
  };
  add(folder);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_directory() || entry.is_regular_file()) add(entry.path());
  }
  return text + "\n";
}

int usage() {
  std::cerr << "usage: make_asset_table [--quality 0-11] [--depfile FILE] <front-end folder> <output.cpp>\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int quality = korvenhale::tools::kDefaultQuality;
  std::string depfile;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--quality" && i + 1 < argc) {
      const std::string_view text = argv[++i];
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), quality);
      if (error != std::errc() || end != text.data() + text.size() || quality < 0 || quality > 11) return usage();
    } else if (arg == "--depfile" && i + 1 < argc) {
      depfile = argv[++i];
    } else {
      positional.emplace_back(arg);
    }
  }
  if (positional.size() != 2) return usage();

  try {
    const fs::path folder = positional[0];
    const fs::path output = positional[1];
    if (!fs::is_directory(folder)) {
      std::cerr << "make_asset_table: " << folder.string() << " is not a folder\n";
      return 1;
    }
    const auto files = korvenhale::tools::read_folder(folder);
    const auto table = korvenhale::tools::build_table(files, quality);
    write_atomically(output, korvenhale::tools::write_table_source(table));
    if (!depfile.empty()) write_atomically(depfile, depfile_text(output, folder));
  } catch (const std::exception& error) {
    std::cerr << "make_asset_table: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
