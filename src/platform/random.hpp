#pragma once
#include <cstddef>

#include "base/bytes.hpp"

namespace korvenhale::platform {

// Bytes from the system's cryptographic random source; fatal when it fails.
Bytes random_bytes(std::size_t count);

}  // namespace korvenhale::platform
