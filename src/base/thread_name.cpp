#include "base/thread_name.hpp"

#include <thread>

namespace korvenhale {

namespace {
// Static initialisation runs on the thread that starts the process.
const std::thread::id kMainThread = std::this_thread::get_id();
thread_local std::string t_name;
}  // namespace

void remember_thread_name(std::string_view name) { t_name = name; }

std::string thread_name() {
  if (std::this_thread::get_id() == kMainThread) return "main";
  return t_name.empty() ? "<unnamed>" : t_name;
}

}  // namespace korvenhale
