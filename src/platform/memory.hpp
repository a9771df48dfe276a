#pragma once
// The process's heap as the system sees it.

namespace korvenhale::platform {

// Hands the heap's free pages back to the system. The allocator keeps what was freed for
// later use, so memory taken for a burst of large buffers would otherwise stay counted
// against the process long after the burst.
void return_free_memory();

}  // namespace korvenhale::platform
