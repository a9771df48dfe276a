#pragma once
#include <cstddef>
#include <functional>
#include <string>

#include "base/result.hpp"

namespace korvenhale::platform {

// The name of the calling thread as the system knows it ("main" for the main thread).
std::string current_thread_name();

// Runs `body` on a new thread with the given name and stack size and waits for it to
// end. Fails with the system's error text when the thread cannot be created.
Status run_thread_and_wait(const std::string& name, std::size_t stack_bytes,
                           std::function<void()> body);

// Names the calling thread (at most 15 bytes are kept by the system).
void set_current_thread_name(const std::string& name);

}  // namespace korvenhale::platform
