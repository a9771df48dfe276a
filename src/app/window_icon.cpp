/*
 * Turns the embedded .ico file into RGBA window images. load_window_icons walks the icon directory
 * and, for each entry's size, asks read_ico_image for a 32-bit bitmap. read_ico_image returns its
 * rows top-down and its AND mask spread to 4 bytes per pixel. icon_to_rgba then takes alpha from
 * that mask when the colour data carries none, and swaps blue and red. All multi-byte fields are
 * little-endian.
 */
#include "app/window_icon.hpp"

#include <algorithm>

namespace korvenhale {

namespace {

// Little-endian: the bytes 01 02 read as 0x0201. The caller must keep at + 1 inside the span.
std::uint32_t u16(std::span<const std::uint8_t> d, std::size_t at) { return d[at] | (d[at + 1] << 8); }
std::uint32_t u32(std::span<const std::uint8_t> d, std::size_t at) {
  // The top byte is cast before shifting, so a value of 0x80 or more is shifted as unsigned rather
  // than as int.
  return d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) | (static_cast<std::uint32_t>(d[at + 3]) << 24);
}

// Byte sizes of the icon directory header, of one directory entry, and of the bitmap info header
// that must open each image.
constexpr std::size_t kDirHeader = 6, kDirEntry = 16, kInfoHeader = 40;

}  // namespace

Result<shell::Image> icon_to_rgba(IconBitmaps bitmaps) {
  if (bitmaps.color.empty()) return fail("monochrome icons are not supported");
  Bytes& px = bitmaps.color;
  // Any trailing bytes that do not make a whole pixel are ignored.
  const std::size_t whole = px.size() / 4 * 4;
  bool all_zero_alpha = true;
  // Alpha is the fourth byte of each pixel. Fewer than 4 colour bytes leaves this true, so the
  // mask is then required.
  for (std::size_t i = 3; i < whole; i += 4) all_zero_alpha = all_zero_alpha && px[i] == 0;
  if (all_zero_alpha) {
    if (!bitmaps.mask) return fail("icon mask could not be read");
    const Bytes& mask = *bitmaps.mask;
    // Only as many pixels as both the colour data and the mask cover are given alpha from the
    // mask.
    const std::size_t pixels = std::min(whole, mask.size() / 4 * 4) / 4;
    for (std::size_t p = 0; p < pixels; ++p) px[p * 4 + 3] = mask[p * 4] == 0 ? 255 : 0;
  }
  // BGRA to RGBA: a pixel 10 20 30 FF becomes 30 20 10 FF.
  for (std::size_t i = 0; i + 3 < px.size(); i += 4) std::swap(px[i], px[i + 2]);
  return shell::Image{std::move(px), bitmaps.width, bitmaps.height};
}

Result<IconBitmaps> read_ico_image(std::span<const std::uint8_t> ico, int width, int height) {
  const std::uint32_t w = width <= 0 ? 32 : static_cast<std::uint32_t>(width);
  const std::uint32_t h = height <= 0 ? 32 : static_cast<std::uint32_t>(height);
  // The reserved field must be 0 and the type 1 (icon); anything else is rejected before the entry
  // count is read.
  if (ico.size() < kDirHeader || u16(ico, 0) != 0 || u16(ico, 2) != 1) return fail("not an icon file");
  const std::uint32_t count = u16(ico, 4);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = kDirHeader + i * kDirEntry;
    if (entry + kDirEntry > ico.size()) return fail("truncated icon directory");
    // A width or height byte of 0 stands for 256.
    const std::uint32_t ew = ico[entry] == 0 ? 256 : ico[entry];
    const std::uint32_t eh = ico[entry + 1] == 0 ? 256 : ico[entry + 1];
    if (ew != w || eh != h) continue;
    const std::size_t size = u32(ico, entry + 8), offset = u32(ico, entry + 12);
    // The image's size must at least cover the 40-byte info header read below.
    if (offset + size > ico.size() || size < kInfoHeader) return fail("truncated icon image");
    auto image = ico.subspan(offset, size);
    if (u32(image, 0) != kInfoHeader) return fail("unsupported icon image");
    // The bit count is at byte 14 of the info header.
    const std::uint32_t bits = u16(image, 14);
    if (bits == 1) return IconBitmaps{w, h, {}, std::nullopt};  // monochrome
    if (bits != 32) return fail("unsupported icon depth");
    const std::size_t color_bytes = std::size_t(w) * h * 4;
    // Mask rows are padded to 32 bits: a width of 48 needs 2 words, so 8 bytes per row.
    const std::size_t mask_stride = ((w + 31) / 32) * 4;
    if (kInfoHeader + color_bytes > image.size()) return fail("too few scan lines");
    IconBitmaps out{w, h, Bytes(color_bytes), std::nullopt};
    // Rows are stored bottom-up; hand them over top to bottom.
    for (std::uint32_t row = 0; row < h; ++row) {
      // With h = 32, output row 0 comes from stored row 31.
      auto src = image.subspan(kInfoHeader + std::size_t(h - 1 - row) * w * 4, w * 4);
      std::copy(src.begin(), src.end(), out.color.begin() + std::size_t(row) * w * 4);
    }
    const std::size_t mask_at = kInfoHeader + color_bytes;
    // A mask that does not fit is left out; icon_to_rgba then fails only if every alpha byte is 0.
    if (mask_at + mask_stride * h <= image.size()) {
      Bytes mask(std::size_t(w) * h * 4, 0);
      for (std::uint32_t row = 0; row < h; ++row) {
        auto src = image.subspan(mask_at + std::size_t(h - 1 - row) * mask_stride, mask_stride);
        for (std::uint32_t col = 0; col < w; ++col) {
          // Bits are read most significant first: column 0 is bit 7 of the row's first byte, and a
          // set bit means transparent.
          bool transparent = (src[col / 8] >> (7 - col % 8)) & 1;
          // Only the first three bytes of each mask pixel are set; the fourth stays 0.
          std::fill_n(mask.begin() + (std::size_t(row) * w + col) * 4, 3, transparent ? 0xff : 0x00);
        }
      }
      out.mask = std::move(mask);
    }
    return out;
  }
  return fail("no icon image of that size");
}

std::vector<shell::Image> load_window_icons(std::span<const std::uint8_t> ico) {
  std::vector<shell::Image> images;
  if (ico.size() < kDirHeader || u16(ico, 0) != 0 || u16(ico, 2) != 1) return images;
  const std::size_t count = u16(ico, 4);
  // The loop stops early once the next directory entry would run past the end of the file.
  for (std::size_t i = 0; i < count && kDirHeader + (i + 1) * kDirEntry <= ico.size(); ++i) {
    const std::size_t entry = kDirHeader + i * kDirEntry;
    const int width = ico[entry] == 0 ? 256 : ico[entry];
    const int height = ico[entry + 1] == 0 ? 256 : ico[entry + 1];
    auto bitmaps = read_ico_image(ico, width, height);
    if (!bitmaps) continue;
    // Monochrome entries come back from read_ico_image with empty colour data, so icon_to_rgba
    // refuses them and they are skipped.
    if (auto image = icon_to_rgba(std::move(*bitmaps))) images.push_back(std::move(*image));
  }
  return images;
}

}  // namespace korvenhale
