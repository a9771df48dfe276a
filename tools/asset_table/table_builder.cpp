#include "table_builder.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <numeric>
#include <optional>
#include <system_error>
#include <stdexcept>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "shell/media_types.hpp"

namespace korvenhale::tools {

namespace fs = std::filesystem;

// ---- Reading the folder ----

namespace {

// At most `limit` bytes: a file that grows past it while it is read is refused like one
// that was larger from the start.
Bytes read_file(const fs::path& path, std::uintmax_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  Bytes bytes;
  std::array<char, 65536> buffer;
  while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
    bytes.insert(bytes.end(), buffer.data(), buffer.data() + in.gcount());
    if (bytes.size() > limit) throw std::runtime_error(too_large_text(path));
  }
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return bytes;
}

// Whether `path`, with every link resolved, lies inside `root` (itself resolved).
bool inside(const fs::path& path, const fs::path& root) {
  const auto [end, _] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return end == root.end();
}

// Runs a look-up that resolves links, naming the link when they go round in a circle: the
// library's own message names neither the link nor the cause in words a build log needs.
template <typename Step>
auto resolving(const fs::path& link, Step step) {
  try {
    return step();
  } catch (const fs::filesystem_error& error) {
    if (error.code() == std::errc::too_many_symbolic_link_levels) {
      throw std::runtime_error("link loop at " + link.string());
    }
    throw;
  }
}

// Where a link leads, every further link resolved; for a dangling link, the place it names.
fs::path link_target(const fs::path& link) {
  fs::path target = fs::read_symlink(link);
  if (target.is_relative()) target = link.parent_path() / target;
  return resolving(link, [&] { return fs::weakly_canonical(target); });
}

}  // namespace

std::string too_large_text(const fs::path& path) {
  return path.string() + " is larger than " + std::to_string(kMaxFileBytes) +
         " bytes: the program embeds no file that large";
}

std::optional<std::string> unservable_name(std::string_view key) {
  // The asset protocol splits a path at either slash and reads it as UTF-8 (anything else
  // becomes U+FFFD): such a file would be compiled in, and no address would ever reach it.
  if (key.find('\\') != std::string_view::npos) return "its name holds a backslash";
  if (!utf8::valid(key)) return "its name is not UTF-8";
  return std::nullopt;
}

std::vector<SourceFile> read_folder(const fs::path& root) {
  const fs::path resolved_root = resolving(root, [&] { return fs::canonical(root); });
  std::vector<SourceFile> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // A link may name another file of the front end, never one elsewhere: what it reaches
    // would be compiled into the program and served to every page.
    if (entry.is_symlink() && !inside(link_target(entry.path()), resolved_root)) {
      throw std::runtime_error(entry.path().string() + " is a symbolic link that leads out of " + root.string() +
                               " (to " + fs::read_symlink(entry.path()).string() + ")");
    }
    if (!entry.is_regular_file()) continue;
    std::string key = "/" + entry.path().lexically_relative(root).generic_string();
    if (auto reason = unservable_name(key)) {
      throw std::runtime_error(entry.path().string() + " can never be served: " + *reason);
    }
    if (entry.file_size() > kMaxFileBytes) throw std::runtime_error(too_large_text(entry.path()));
    files.push_back({std::move(key), read_file(entry.path(), kMaxFileBytes)});
  }
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.key < b.key; });
  const bool has_entry_page =
      std::any_of(files.begin(), files.end(), [](const SourceFile& file) { return file.key == "/index.html"; });
  if (!has_entry_page) {
    throw std::runtime_error(root.string() + " holds no index.html: every window of the program loads it");
  }
  return files;
}

// ---- Compression and hashes ----

namespace {

struct EncoderDeleter {
  void operator()(BrotliEncoderState* state) const { BrotliEncoderDestroyInstance(state); }
};

}  // namespace

Bytes brotli_compress(std::span<const std::uint8_t> bytes, int quality) {
  // The streaming encoder always writes the window we ask for into the stream header; the
  // one-shot call would shrink it for an empty file.
  std::unique_ptr<BrotliEncoderState, EncoderDeleter> encoder(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr));
  if (!encoder) throw std::runtime_error("brotli encoder unavailable");
  BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_QUALITY, static_cast<std::uint32_t>(quality));
  BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_LGWIN, kBrotliWindowBits);
  BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_SIZE_HINT,
                            static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), 1u << 30)));
  Bytes out;
  std::array<std::uint8_t, 65536> buffer;
  const std::uint8_t* next_in = bytes.data();
  std::size_t avail_in = bytes.size();
  while (!BrotliEncoderIsFinished(encoder.get())) {
    std::uint8_t* next_out = buffer.data();
    std::size_t avail_out = buffer.size();
    if (!BrotliEncoderCompressStream(encoder.get(), BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out,
                                     &next_out, nullptr)) {
      throw std::runtime_error("brotli compression failed");
    }
    out.insert(out.end(), buffer.data(), next_out);
  }
  return out;
}

std::string sha256_source(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int length = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr)) {
    throw std::runtime_error("SHA-256 failed");
  }
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> base64;
  const int written = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64.data()), static_cast<std::size_t>(written)) +
         "'";
}

// ---- Inline scripts of a page ----

namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

using ascii::find_ignoring_case;

// Reads the attributes of a start tag from just after its name; returns the position after
// its ">" (or the end) and whether a src attribute was among them.
std::pair<std::size_t, bool> scan_attributes(std::string_view html, std::size_t pos) {
  bool has_src = false;
  while (pos < html.size()) {
    while (pos < html.size() && (ascii_space(html[pos]) || html[pos] == '/')) ++pos;
    if (pos >= html.size()) break;
    if (html[pos] == '>') return {pos + 1, has_src};
    std::string name;
    while (pos < html.size() && !ascii_space(html[pos]) && html[pos] != '=' && html[pos] != '>' && html[pos] != '/') {
      name += ascii::to_lower(html[pos++]);
    }
    if (name == "src") has_src = true;
    while (pos < html.size() && ascii_space(html[pos])) ++pos;
    if (pos < html.size() && html[pos] == '=') {
      ++pos;
      while (pos < html.size() && ascii_space(html[pos])) ++pos;
      if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
        const char quote = html[pos++];
        while (pos < html.size() && html[pos] != quote) ++pos;
        if (pos < html.size()) ++pos;
      } else {
        while (pos < html.size() && !ascii_space(html[pos]) && html[pos] != '>') ++pos;
      }
    }
  }
  return {html.size(), has_src};
}

// The HTML parser turns CR LF and lone CR into LF before a script's text exists.
std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> inline_script_hashes(std::string_view html) {
  std::vector<std::string> hashes;
  std::size_t pos = 0;
  while ((pos = find_ignoring_case(html, "<script", pos)) != std::string_view::npos) {
    const std::size_t after_name = pos + 7;
    if (after_name < html.size() && !ascii_space(html[after_name]) && html[after_name] != '>' &&
        html[after_name] != '/') {
      pos = after_name;  // another element, such as <scripts>
      continue;
    }
    auto [body, has_src] = scan_attributes(html, after_name);
    std::size_t end = find_ignoring_case(html, "</script", body);
    if (end == std::string_view::npos) end = html.size();
    if (!has_src && end > body) {
      const std::string text = normalize_newlines(html.substr(body, end - body));
      hashes.push_back(sha256_source({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    }
    pos = end;
  }
  return hashes;
}

// ---- Perfect hashing ----

PerfectHash build_perfect_hash(const std::vector<std::string_view>& keys) {
  PerfectHash result;
  const std::size_t n = keys.size();
  if (n == 0) return result;
  // About five keys a bucket keeps the displacement table small and the search short.
  const std::size_t bucket_count = (n + 4) / 5;
  constexpr std::uint64_t kFirstSeed = 0x6b6f7276656e6861ULL;
  constexpr int kSeedsToTry = 1000;

  for (int attempt = 0; attempt < kSeedsToTry; ++attempt) {
    const std::uint64_t seed = kFirstSeed + static_cast<std::uint64_t>(attempt);
    std::vector<shell::KeyHash> hashes;
    hashes.reserve(n);
    for (auto key : keys) hashes.push_back(shell::hash_key(key, seed));

    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].bucket % bucket_count].push_back(i);
    std::vector<std::size_t> order(bucket_count);
    std::iota(order.begin(), order.end(), 0);
    // Largest buckets first, while most slots are still free.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    std::vector<shell::Displacement> displacements(bucket_count);
    std::vector<std::size_t> slot_of_key(n);
    std::vector<bool> taken(n, false);
    std::vector<std::uint64_t> stamp(n, 0);  // marks slots tried for the current bucket
    std::uint64_t generation = 0;
    bool placed_all = true;

    for (std::size_t b : order) {
      const auto& bucket = buckets[b];
      if (bucket.empty()) continue;
      bool placed = false;
      for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          const shell::Displacement d{d1, d2};
          ++generation;
          bool fits = true;
          for (std::size_t key : bucket) {
            const std::size_t slot = shell::slot_for(hashes[key], d, n);
            if (taken[slot] || stamp[slot] == generation) {
              fits = false;
              break;
            }
            stamp[slot] = generation;
          }
          if (!fits) continue;
          for (std::size_t key : bucket) {
            const std::size_t slot = shell::slot_for(hashes[key], d, n);
            taken[slot] = true;
            slot_of_key[key] = slot;
          }
          displacements[b] = d;
          placed = true;
        }
      }
      if (!placed) {
        placed_all = false;
        break;
      }
    }
    if (placed_all) {
      result.seed = seed;
      result.displacements = std::move(displacements);
      result.slot_of_key = std::move(slot_of_key);
      return result;
    }
  }
  throw std::runtime_error("no perfect hash found (duplicate keys?)");
}

namespace {

template <typename Entry>
PerfectTable<Entry> arrange(std::vector<Entry> entries) {
  std::vector<std::string_view> keys;
  keys.reserve(entries.size());
  for (const auto& entry : entries) keys.push_back(entry.key);
  PerfectHash hash = build_perfect_hash(keys);
  PerfectTable<Entry> table;
  table.seed = hash.seed;
  table.displacements = std::move(hash.displacements);
  table.slots.resize(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) table.slots[hash.slot_of_key[i]] = std::move(entries[i]);
  return table;
}

}  // namespace

TableContents build_table(const std::vector<SourceFile>& files, int quality) {
  std::vector<const SourceFile*> sorted;
  sorted.reserve(files.size());
  for (const auto& file : files) sorted.push_back(&file);
  std::sort(sorted.begin(), sorted.end(), [](const SourceFile* a, const SourceFile* b) { return a->key < b->key; });

  TableContents table;
  std::vector<FileEntry> entries;
  std::vector<PageEntry> pages;
  for (const SourceFile* file : sorted) {
    entries.push_back({file->key, brotli_compress(file->bytes, quality)});
    if (file->key.ends_with(".js")) table.script_hashes.push_back(sha256_source(file->bytes));
    // A page is what the asset protocol serves as HTML, decided by the same media type,
    // so that every page it serves under the policy has its inline scripts hashed.
    if (shell::is_html_type(shell::media_type_of(file->key))) {
      const std::string_view html(reinterpret_cast<const char*>(file->bytes.data()), file->bytes.size());
      pages.push_back({file->key, inline_script_hashes(html)});
    }
  }
  table.files = arrange(std::move(entries));
  table.pages = arrange(std::move(pages));
  return table;
}

// ---- The generated source ----

namespace {

// A C++ string literal of the bytes, cut into lines; non-printable bytes as three-digit
// octal escapes, so that no following character can extend them.
void append_literal(std::string& out, std::span<const std::uint8_t> bytes, std::string_view indent) {
  constexpr std::size_t kLineWidth = 100;
  std::string line;
  auto flush = [&] {
    out += indent;
    out += '"';
    out += line;
    out += "\"\n";
    line.clear();
  };
  for (std::uint8_t byte : bytes) {
    if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\' && byte != '?') {
      line += static_cast<char>(byte);
    } else {
      line += '\\';
      line += static_cast<char>('0' + ((byte >> 6) & 7));
      line += static_cast<char>('0' + ((byte >> 3) & 7));
      line += static_cast<char>('0' + (byte & 7));
    }
    if (line.size() >= kLineWidth) flush();
  }
  if (!line.empty() || bytes.empty()) flush();
}

std::string text_literal(std::string_view text) {
  std::string out;
  append_literal(out, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, "");
  // One line for short texts: join the pieces into a single literal expression.
  std::string joined;
  for (char c : out) joined += c == '\n' ? ' ' : c;
  while (!joined.empty() && joined.back() == ' ') joined.pop_back();
  return "std::string_view(" + joined + ", " + std::to_string(text.size()) + ")";
}

std::string displacements_source(const std::vector<shell::Displacement>& displacements) {
  std::string out;
  for (std::size_t i = 0; i < displacements.size(); ++i) {
    out += i % 6 == 0 ? "\n    " : " ";
    out += "{" + std::to_string(displacements[i].d1) + "u, " + std::to_string(displacements[i].d2) + "u},";
  }
  return out;
}

std::string seed_source(std::uint64_t seed) { return std::to_string(seed) + "ULL"; }

std::string span_of(const std::string& array, std::size_t count) {
  return count == 0 ? std::string("{}") : "std::span(" + array + ")";
}

}  // namespace

std::string write_table_source(const TableContents& table) {
  std::string out;
  out += "// Generated by make_asset_table from the front-end build folder; do not edit.\n";
  out += "#include \"shell/asset_table.hpp\"\n\n";
  out += "namespace korvenhale::shell {\n\nnamespace {\n\n";

  // Every stream, back to back, in slot order.
  Bytes all;
  std::vector<std::size_t> offsets;
  for (const auto& file : table.files.slots) {
    offsets.push_back(all.size());
    all.insert(all.end(), file.stream.begin(), file.stream.end());
  }
  out += "constexpr std::uint8_t kStreams[] =\n";
  append_literal(out, all, "    ");
  out += "    ;\n\n";

  const std::size_t file_count = table.files.slots.size();
  if (file_count != 0) {
    out += "constexpr StoredAsset kFiles[] = {\n";
    for (std::size_t i = 0; i < file_count; ++i) {
      const auto& file = table.files.slots[i];
      out += "    {" + text_literal(file.key) + ", std::span<const std::uint8_t>(kStreams + " +
             std::to_string(offsets[i]) + ", " + std::to_string(file.stream.size()) + ")},\n";
    }
    out += "};\n\n";
    out += "constexpr Displacement kFileDisplacements[] = {" + displacements_source(table.files.displacements) +
           "\n};\n\n";
  }

  const std::size_t script_count = table.script_hashes.size();
  if (script_count != 0) {
    out += "constexpr StoredHash kScriptHashes[] = {\n";
    for (const auto& hash : table.script_hashes) {
      out += "    {ScriptHash::Kind::script, " + text_literal(hash) + "},\n";
    }
    out += "};\n\n";
  }

  const std::size_t page_count = table.pages.slots.size();
  for (std::size_t i = 0; i < page_count; ++i) {
    const auto& page = table.pages.slots[i];
    if (page.hashes.empty()) continue;
    out += "constexpr StoredHash kPage" + std::to_string(i) + "Hashes[] = {\n";
    for (const auto& hash : page.hashes) out += "    {ScriptHash::Kind::script, " + text_literal(hash) + "},\n";
    out += "};\n\n";
  }
  if (page_count != 0) {
    out += "constexpr StoredPage kPages[] = {\n";
    for (std::size_t i = 0; i < page_count; ++i) {
      const auto& page = table.pages.slots[i];
      out += "    {" + text_literal(page.key) + ", " +
             span_of("kPage" + std::to_string(i) + "Hashes", page.hashes.size()) + "},\n";
    }
    out += "};\n\n";
    out += "constexpr Displacement kPageDisplacements[] = {" + displacements_source(table.pages.displacements) +
           "\n};\n\n";
  }

  out += "constinit const EmbeddedAssetTable kTable{AssetTableData{\n";
  out += "    PerfectMap<StoredAsset>{" + seed_source(table.files.seed) + ", " +
         span_of("kFileDisplacements", file_count) + ", " + span_of("kFiles", file_count) + "},\n";
  out += "    " + span_of("kScriptHashes", script_count) + ",\n";
  out += "    PerfectMap<StoredPage>{" + seed_source(table.pages.seed) + ", " +
         span_of("kPageDisplacements", page_count) + ", " + span_of("kPages", page_count) + "},\n";
  out += "}};\n\n";
  out += "}  // namespace\n\n";
  out += "const AssetTable& embedded_assets() { return kTable; }\n\n";
  out += "}  // namespace korvenhale::shell\n";
  return out;
}

}  // namespace korvenhale::tools
