/*
 * Reads the compiled-in asset table. A file lookup hashes its key to the one slot it could hold,
 * compares the stored key, then brotli-decompresses that slot's bytes on every call, with no
 * caching. A page's hashes come from the pages map the same way and follow the shared script
 * hashes. Decompression streams the stored bytes through a window of kDecodeChunk bytes.
 */
#include "shell/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace korvenhale::shell {

namespace {

// Lets a unique_ptr own the decoder, so every return path, failures included, destroys the
// instance.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
using Decoder = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

}  // namespace

std::optional<Bytes> decompress_asset(std::span<const std::uint8_t> stored) {
  Decoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  Bytes out;
  out.reserve(stored.size());
  std::array<std::uint8_t, kDecodeChunk> window;

  std::size_t offset = 0;  // start of the next input chunk
  const std::uint8_t* next_in = stored.data();
  std::size_t avail_in = 0;
  for (;;) {
    // A new input chunk is taken only once the decoder has used all of the previous one; 10000
    // stored bytes go in as 4096, 4096 and 1808.
    if (avail_in == 0 && offset < stored.size()) {
      next_in = stored.data() + offset;
      avail_in = std::min(kDecodeChunk, stored.size() - offset);
      offset += avail_in;
    }
    std::uint8_t* next_out = window.data();
    std::size_t avail_out = window.size();
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // This round's output is kept before the result is checked, so a NEEDS_MORE_OUTPUT round loses
    // nothing.
    out.insert(out.end(), window.data(), next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the stored value is not one stream.
        if (avail_in != 0 || offset != stored.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // More input wanted with none left means the stream was cut short.
        if (offset == stored.size()) return std::nullopt;  // truncated
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

std::optional<Bytes> EmbeddedAssetTable::find_asset(std::string_view key) const {
  const StoredAsset* slot = perfect_slot(data_.files, key);
  // Any key, even an unknown one, lands on some slot, so only this comparison rejects absent keys.
  if (!slot || slot->key != key) return std::nullopt;
  return decompress_asset(slot->stored);
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> EmbeddedAssetTable::list_assets() const {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> all;
  all.reserve(data_.files.slots.size());
  for (const StoredAsset& slot : data_.files.slots) all.emplace_back(slot.key, slot.stored);
  return all;
}

std::vector<ScriptHash> EmbeddedAssetTable::script_hashes_for(std::string_view page_key) const {
  const StoredPage* page = perfect_slot(data_.pages, page_key);
  if (page && page->key != page_key) page = nullptr;
  std::vector<ScriptHash> hashes;
  hashes.reserve(data_.script_hashes.size() + (page ? page->hashes.size() : 0));
  for (const StoredHash& hash : data_.script_hashes) hashes.push_back({hash.kind, std::string(hash.text)});
  if (page) {
    for (const StoredHash& hash : page->hashes) hashes.push_back({hash.kind, std::string(hash.text)});
  }
  return hashes;
}

}  // namespace korvenhale::shell
