/*
 * Builds a display name for the device and passes two window-level services through to the
 * dispatcher. device_name tries the COMPUTERNAME value first and falls back to running `hostname`
 * from the directories that device_name_sources collected. Either text goes through
 * sanitize_device_name, so both sources are cleaned the same way. pick_directory blocks on the
 * shell's folder picker and turns its byte path into UTF-8 text; set_screen_protection forwards to
 * the window.
 */
#include "device/device_services.hpp"

#include <cstdint>

#include "base/utf8.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"

namespace korvenhale {

namespace {

constexpr std::size_t kDeviceNameLimit = 128;  // characters, not bytes

std::optional<std::string> name_from_hostname(const std::vector<std::string>& dirs) {
  auto program = platform::find_program("hostname", dirs);
  if (!program) return std::nullopt;
  auto ran = platform::run_captured(*program);
  if (!ran || ran->exit_code != 0) return std::nullopt;
  // The captured output usually ends in a line break; sanitize_device_name trims it as white space
  // and decodes any bad bytes lossily.
  std::string_view out(reinterpret_cast<const char*>(ran->out.data()), ran->out.size());
  return sanitize_device_name(out);
}

}  // namespace

std::optional<std::string> sanitize_device_name(std::string_view text) {
  std::u32string chars = utf8::decode_lossy(text);
  std::size_t first = 0;
  std::size_t last = chars.size();
  while (first < last && utf8::is_white_space(chars[first])) ++first;
  while (last > first && utf8::is_white_space(chars[last - 1])) --last;
  // Control characters go only after trimming: a blank beside one at an end stays.
  std::string name;
  std::size_t kept = 0;
  // kept counts code points appended, not bytes, so a 200-character name stops at 128 characters
  // however many bytes each one takes.
  for (std::size_t i = first; i < last && kept < kDeviceNameLimit; ++i) {
    if (utf8::is_control(chars[i])) continue;
    utf8::append(name, chars[i]);
    ++kept;
  }
  if (name.empty()) return std::nullopt;
  return name;
}

DeviceNameSources device_name_sources() {
  DeviceNameSources sources;
  sources.computer_name = platform::env_var("COMPUTERNAME");
  if (auto own = platform::executable_dir()) sources.hostname_dirs.push_back(*own);
  if (auto path = platform::env_var("PATH")) {
    auto dirs = platform::split_search_path(*path);
    sources.hostname_dirs.insert(sources.hostname_dirs.end(), dirs.begin(), dirs.end());
  }
  return sources;
}

std::optional<std::string> device_name(const DeviceNameSources& sources) {
  // A COMPUTERNAME that is not valid UTF-8 is skipped whole rather than decoded lossily, so
  // `hostname` is tried instead.
  if (sources.computer_name && utf8::valid(*sources.computer_name)) {
    if (auto name = sanitize_device_name(*sources.computer_name)) return name;
  }
  return name_from_hostname(sources.hostname_dirs);
}

Result<std::optional<std::string>> pick_directory(shell::App& app) {
  auto picked = app.pick_folder_blocking();
  if (!picked) return fail(picked.error());
  if (!*picked) return std::optional<std::string>{};
  // A path is bytes here; the answer is JSON text, so what is not UTF-8 becomes U+FFFD.
  return std::optional<std::string>(utf8::lossy(**picked));
}

Status set_screen_protection(shell::Window& window, bool enable) { return window.set_content_protected(enable); }

}  // namespace korvenhale
