#pragma once
// The name the program gave the calling thread, kept where the lowest layer can read it
// (a fatal report names its thread).
#include <string>
#include <string_view>

namespace korvenhale {

// Records `name` as the calling thread's name; platform::set_current_thread_name calls
// it with the name the system keeps (at most 15 bytes).
void remember_thread_name(std::string_view name);

// The name recorded for the calling thread: "main" for the thread that started the
// process, "<unnamed>" for another the program never named.
std::string thread_name();

}  // namespace korvenhale
