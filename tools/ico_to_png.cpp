// Build tool: writes one image of the program's icon file as a PNG, for the icon theme.
// Usage: ico_to_png <icon.ico> <size> <output.png>
// The image goes through the same reader as the window icon, so the theme and the window
// show the same pixels.
#include <zlib.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/window_icon.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

void put_u32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_chunk(Bytes& png, const char (&type)[5], const Bytes& data) {
  put_u32(png, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  const auto crc = crc32(0, png.data() + start, static_cast<uInt>(png.size() - start));
  put_u32(png, static_cast<std::uint32_t>(crc));
}

// Straight RGBA rows as an 8-bit RGBA PNG, every row unfiltered.
std::optional<Bytes> encode_png(const korvenhale::shell::Image& image) {
  const std::size_t stride = std::size_t{image.width} * 4;
  Bytes raw;
  raw.reserve((stride + 1) * image.height);
  for (std::uint32_t row = 0; row < image.height; ++row) {
    raw.push_back(0);
    auto first = image.rgba.begin() + static_cast<std::ptrdiff_t>(row * stride);
    raw.insert(raw.end(), first, first + static_cast<std::ptrdiff_t>(stride));
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  Bytes packed(packed_size);
  if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK) {
    return std::nullopt;
  }
  packed.resize(packed_size);

  Bytes header;
  put_u32(header, image.width);
  put_u32(header, image.height);
  header.insert(header.end(), {8, 6, 0, 0, 0});  // depth 8, RGBA, deflate, no filter method, no interlace
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", {});
  return png;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: ico_to_png <icon.ico> <size> <output.png>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  const Bytes ico((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int size = std::stoi(argv[2]);
  auto bitmaps = korvenhale::read_ico_image(ico, size, size);
  if (!bitmaps) {
    std::cerr << argv[1] << ": " << bitmaps.error() << "\n";
    return 1;
  }
  auto image = korvenhale::icon_to_rgba(std::move(*bitmaps));
  if (!image) {
    std::cerr << argv[1] << ": " << image.error() << "\n";
    return 1;
  }
  auto png = encode_png(*image);
  if (!png) {
    std::cerr << "cannot compress the " << argv[2] << " pixel image\n";
    return 1;
  }
  std::ofstream out(argv[3], std::ios::binary);
  out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  if (!out) {
    std::cerr << "cannot write " << argv[3] << "\n";
    return 1;
  }
  return 0;
}
