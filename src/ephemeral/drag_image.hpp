#pragma once
// The image under the pointer while a file is dragged out, compiled into the program.
#include <cstdint>
#include <span>

namespace korvenhale::embedded {

std::span<const std::uint8_t> drag_image_png();  // icons/drag-64x64.png, opaque

}  // namespace korvenhale::embedded
