/*
 * Reads the process's environment variables, its executable's folder and its arguments, the last
 * two through the process's own /proc entries.
 */
#include "platform/env.hpp"
#include "platform/files.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace korvenhale::platform {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path().string();
}

std::vector<std::string> command_line() {
  auto bytes = read_file("/proc/self/cmdline");
  // A failed read gives an empty list of arguments rather than an error.
  std::string all = bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  std::vector<std::string> args;
  std::size_t start = 0;
  // Splits on NUL bytes: "a", NUL, "b", NUL gives "a" and "b", and after the last NUL start is 4,
  // the size, so no empty argument follows.
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace korvenhale::platform
