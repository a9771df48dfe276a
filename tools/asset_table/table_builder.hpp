#pragma once
// Builds the embedded asset table from a front-end build folder: the brotli streams, the
// script hashes, the page hashes and the two perfect-hash maps. The build step writes the
// result as C++ source (write_table_source); tests and benchmarks serve it straight from
// memory (loaded_table.hpp).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "shell/asset_table.hpp"

namespace korvenhale::tools {

// A file of the front end under its key ("/" + path relative to the folder).
struct SourceFile {
  std::string key;
  Bytes bytes;
};

struct FileEntry {
  std::string key;
  Bytes stream;  // one brotli stream, window 2^22
};

struct PageEntry {
  std::string key;
  std::vector<std::string> hashes;  // inline scripts of the page, script kind
};

template <typename Entry>
struct PerfectTable {
  std::uint64_t seed = 0;
  std::vector<shell::Displacement> displacements;
  std::vector<Entry> slots;  // slot order
};

struct TableContents {
  PerfectTable<FileEntry> files;
  std::vector<std::string> script_hashes;  // one per .js file, in key order
  PerfectTable<PageEntry> pages;
};

inline constexpr int kBrotliWindowBits = 22;
inline constexpr int kDefaultQuality = 11;

// The largest file the program embeds (64 MiB). Every byte of it becomes a C++ literal
// and a part of the executable; a front end's files are far smaller.
inline constexpr std::uintmax_t kMaxFileBytes = 64ull * 1024 * 1024;

// "<path> is larger than 67108864 bytes: the program embeds no file that large".
std::string too_large_text(const std::filesystem::path& path);

// Why the asset protocol could never serve the file under `key`, or nothing when it can.
std::optional<std::string> unservable_name(std::string_view key);

// Every regular file under the folder, sorted by key; links are followed when they lead
// to a file inside the folder. Throws std::runtime_error with the reason when the folder
// cannot be read, holds no "index.html", a link that leads out of it or round in a circle
// ("link loop at <path>"), a file larger than kMaxFileBytes, or a file whose name the
// asset protocol could never serve ("<path> can never be served: <why>").
std::vector<SourceFile> read_folder(const std::filesystem::path& root);

// One complete brotli stream of the bytes, window 2^22, at the given quality (0 to 11).
Bytes brotli_compress(std::span<const std::uint8_t> bytes, int quality);

// "'sha256-" + Base64(SHA-256(bytes)) + "'".
std::string sha256_source(std::span<const std::uint8_t> bytes);

// The hashes of a page's inline scripts (script elements without a src attribute), in
// document order, each over the script's text as a browser sees it (line breaks as LF).
std::vector<std::string> inline_script_hashes(std::string_view html);

// The slot of every key (same order as the keys) and the map's seed and displacements.
// The keys must be distinct.
struct PerfectHash {
  std::uint64_t seed = 0;
  std::vector<shell::Displacement> displacements;
  std::vector<std::size_t> slot_of_key;
};
PerfectHash build_perfect_hash(const std::vector<std::string_view>& keys);

// The whole table for these files. Script hashes (one per ".js" file) come in ascending
// byte order of their keys; every page (served as HTML: ".html" or ".htm" in any letter
// case) gets a page entry with its inline scripts' hashes.
TableContents build_table(const std::vector<SourceFile>& files, int quality = kDefaultQuality);

// C++ source that defines shell::embedded_assets() over the table as constant data.
std::string write_table_source(const TableContents& table);

}  // namespace korvenhale::tools
