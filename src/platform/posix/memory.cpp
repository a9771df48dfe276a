/*
 * Hands glibc's freed heap memory back to the system, ignoring whether any was released.
 */
#include "platform/memory.hpp"

#include <malloc.h>

namespace korvenhale::platform {

void return_free_memory() { (void)::malloc_trim(0); }

}  // namespace korvenhale::platform
