#pragma once
// The window icon, compiled into the program (see icons/).
#include <cstdint>
#include <span>

namespace korvenhale::embedded {

std::span<const std::uint8_t> window_icon_ico();  // icons/icon.ico

}  // namespace korvenhale::embedded
