#pragma once
// The compiled-in form of the front end: constant data written by the build step
// (tools/asset_table) and the table class that reads it. Both maps are minimal perfect-hash
// tables, so a lookup is one hash of the key, one comparison and, for a file, one
// decompression; nothing is built or cached at run time.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"

namespace korvenhale::shell {

// One file: its key and its brotli stream.
struct StoredAsset {
  std::string_view key;
  std::span<const std::uint8_t> stored;
};

struct StoredHash {
  ScriptHash::Kind kind = ScriptHash::Kind::script;
  std::string_view text;
};

// One HTML page and the hashes of the scripts it holds itself.
struct StoredPage {
  std::string_view key;
  std::span<const StoredHash> hashes;
};

// Hash-and-displace: a key's hash names a bucket, and the bucket's pair of displacements,
// chosen at build time, sends every key of the bucket to a slot of its own.
struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

template <typename Slot>
struct PerfectMap {
  std::uint64_t seed = 0;
  std::span<const Displacement> displacements;  // one per bucket
  std::span<const Slot> slots;                  // one per key, in slot order
};

struct AssetTableData {
  PerfectMap<StoredAsset> files;
  std::span<const StoredHash> script_hashes;
  PerfectMap<StoredPage> pages;
};

// The three values a key's one hash provides: its bucket and the two terms of its slot.
struct KeyHash {
  std::uint32_t bucket;
  std::uint32_t f1;
  std::uint32_t f2;
};

// FNV-1a over the key's bytes, started from the seed, then two rounds of the SplitMix64
// finaliser so that every output bit depends on every input bit. The build step and the
// lookup must use this very function.
constexpr KeyHash hash_key(std::string_view key, std::uint64_t seed) {
  auto mix = [](std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  std::uint64_t h = 0xcbf29ce484222325ULL ^ mix(seed + 0x9e3779b97f4a7c15ULL);
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  const std::uint64_t a = mix(h);
  const std::uint64_t b = mix(a ^ 0x9e3779b97f4a7c15ULL);
  return {static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)};
}

constexpr std::size_t slot_for(const KeyHash& hash, const Displacement& d, std::size_t slot_count) {
  return static_cast<std::size_t>((std::uint64_t{hash.f1} + std::uint64_t{d.d1} * hash.f2 + d.d2) % slot_count);
}

// The one slot a key can occupy, or nothing for an empty map.
template <typename Slot>
constexpr const Slot* perfect_slot(const PerfectMap<Slot>& map, std::string_view key) {
  if (map.slots.empty() || map.displacements.empty()) return nullptr;
  const KeyHash hash = hash_key(key, map.seed);
  const Displacement& d = map.displacements[hash.bucket % map.displacements.size()];
  return &map.slots[slot_for(hash, d, map.slots.size())];
}

// The decoder's input is fed this many bytes at a time, through an output window of the
// same size.
inline constexpr std::size_t kDecodeChunk = 4096;

// Decompresses one stored brotli stream; nothing if it is not exactly one complete,
// valid stream.
std::optional<Bytes> decompress_asset(std::span<const std::uint8_t> stored);

class EmbeddedAssetTable final : public AssetTable {
 public:
  constexpr explicit EmbeddedAssetTable(AssetTableData data) : data_(data) {}

  std::optional<Bytes> find_asset(std::string_view key) const override;
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets() const override;
  std::vector<ScriptHash> script_hashes_for(std::string_view page_key) const override;

 private:
  AssetTableData data_;
};

}  // namespace korvenhale::shell
