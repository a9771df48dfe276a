#pragma once
// The limit on open descriptors. Desktop sessions often start programs with a soft limit
// of 1024 under a far higher hard one; the program raises its own soft limit to the hard
// one at start, so that a crowd of connections cannot leave it without descriptors.
// Programs it starts get the limit it started with back: select(2) cannot watch a
// descriptor above 1023, and a program written for the usual limit may rely on never
// getting one.
#include <cstdint>

#include "platform/error.hpp"

namespace korvenhale::platform {

struct DescriptorLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;  // UINT64_MAX: no limit
};

// The limit the process started with, read on the first call (made before any raise).
DescriptorLimit initial_descriptor_limit();

// Raises the soft limit to the hard one; the error when the system refused.
Expected<DescriptorLimit> raise_descriptor_limit();

}  // namespace korvenhale::platform
