#pragma once
// Files compiled into the program (see icons/).
#include <cstdint>
#include <span>

namespace korvenhale::embedded {

std::span<const std::uint8_t> window_icon_ico();  // icons/icon.ico
std::span<const std::uint8_t> tray_icon_rgba();   // icons/tray-44x44.rgba, 44 x 44 straight RGBA
std::span<const std::uint8_t> drag_image_png();   // icons/drag-64x64.png, opaque

}  // namespace korvenhale::embedded
