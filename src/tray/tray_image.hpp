#pragma once
// The tray's image, compiled into the program.
#include <cstdint>
#include <span>

namespace korvenhale::embedded {

std::span<const std::uint8_t> tray_icon_rgba();  // icons/tray-44x44.rgba, 44 x 44 straight RGBA

}  // namespace korvenhale::embedded
