#pragma once
// The default window icon, read from the program's own icon file.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "shell/types.hpp"

namespace korvenhale {

// The icon image as the system hands it over: colour pixels (blue, green, red, alpha,
// rows top to bottom) and, when there is one, the mask as 32-bit pixels.
struct IconBitmaps {
  std::uint32_t width = 0, height = 0;
  Bytes color;                 // empty for a monochrome icon
  std::optional<Bytes> mask;   // first byte of each 4-byte pixel: 0 opaque, else transparent
};

// Steps 5 and 6: alpha from the mask when every alpha byte is 0, then BGRA to RGBA.
Result<shell::Image> icon_to_rgba(IconBitmaps bitmaps);

// Reads the image of the given size (a size of 0 or less is 32) from an .ico file.
Result<IconBitmaps> read_ico_image(std::span<const std::uint8_t> ico, int width, int height);

// Every image of an .ico file, in the file's order, for the window manager to choose
// from; an image that cannot be read is left out.
std::vector<shell::Image> load_window_icons(std::span<const std::uint8_t> ico);

}  // namespace korvenhale
