#include "platform/known_folders.hpp"

#include <sstream>
#include <string>

#include "platform/env.hpp"
#include "platform/files.hpp"

namespace korvenhale::platform {

namespace {

std::optional<Path> non_empty_env(const char* name) {
  auto value = env_var(name);
  if (!value || value->empty()) return std::nullopt;
  return Path(*value);
}

// A base-directory variable: the base-directory rules make a relative value invalid, to
// be ignored as if unset. Taken as it stands, it would name a different folder from every
// working directory.
std::optional<Path> xdg_base_dir(const char* name) {
  auto value = non_empty_env(name);
  if (!value || !value->is_absolute()) return std::nullopt;
  return value;
}

// The home folder. A relative HOME would name another folder from every working folder
// (one data folder, and one instance, per folder the program is started in): it counts
// as no home folder at all.
std::optional<Path> home_dir() {
  auto value = non_empty_env("HOME");
  if (!value || !value->is_absolute()) return std::nullopt;
  return value;
}

// Reads XDG_DOWNLOAD_DIR="$HOME/..." from user-dirs.dirs; only "$HOME/" and absolute
// forms are meaningful there.
std::optional<Path> xdg_user_dir(const Path& config, const Path& home, const std::string& key) {
  auto bytes = read_file(config / "user-dirs.dirs");
  if (!bytes) return std::nullopt;
  std::istringstream in(std::string(bytes->begin(), bytes->end()));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string value = line.substr(key.size() + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (value.rfind("$HOME/", 0) == 0) return home / value.substr(6);
    if (value == "$HOME") return std::nullopt;  // the home folder itself means "none"
    if (!value.empty() && value.front() == '/') return Path(value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Path> local_app_data_dir() {
  if (auto data = xdg_base_dir("XDG_DATA_HOME")) return data;
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<Path> downloads_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  Path config = xdg_base_dir("XDG_CONFIG_HOME").value_or(*home / ".config");
  if (auto dir = xdg_user_dir(config, *home, "XDG_DOWNLOAD_DIR")) return dir;
  return *home / "Downloads";
}

}  // namespace korvenhale::platform
