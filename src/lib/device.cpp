/*
 * Finds a display name for this device, turns picked folder paths into valid UTF-8, and passes
 * screen protection through to the window. device_name_sources gathers the COMPUTERNAME variable
 * and a search list: the executable's own directory, then the PATH entries. device_name prefers
 * the variable when it is valid UTF-8 and yields a name. Otherwise it runs the "hostname" program
 * found in those directories and takes its output. Both sources go through sanitize_device_name,
 * which decodes lossily, trims Unicode white space, drops control characters and keeps at most 128
 * characters.
 */
#include "lib/device.hpp"

#include <cstdint>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"

namespace korvenhale {

namespace {

constexpr std::size_t kDeviceNameLimit = 128;  // characters, not bytes
constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t scalar;    // kReplacement for an invalid sequence
  std::size_t length;  // bytes consumed
  bool valid;
};

// One character at `at`; an invalid sequence is consumed as its longest prefix that could
// still have begun a valid one (at least one byte), so each gets a single U+FFFD.
Decoded decode_one(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t lead = byte(at);
  // ASCII takes one byte. Leads 0x80..0xC1 and leads above 0xF4 fall through to the final else; C0
  // and C1 could only start overlong two-byte forms.
  if (lead < 0x80) return {lead, 1, true};
  std::size_t need = 0;
  char32_t scalar = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    scalar = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    scalar = lead & 0x0F;
    // After an E0 lead, a second byte below A0 would make an overlong three-byte form.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    scalar = lead & 0x07;
    // After an F0 lead, a second byte below 90 would make an overlong four-byte form.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kReplacement, 1, false};
  }
  std::size_t length = 1;
  for (std::size_t i = 0; i < need; ++i) {
    // When the input runs out, the bytes seen so far become one U+FFFD. Example: E2 82 at the end
    // gives a single replacement of length 2.
    if (at + length >= text.size()) return {kReplacement, length, false};
    std::uint8_t next = byte(at + length);
    if (next < low || next > high) return {kReplacement, length, false};
    // Only the first continuation byte has the narrowed range; every later one must be 80..BF.
    low = 0x80;
    high = 0xBF;
    // Example: E2 82 AC builds 0x2, then 0x82, then 0x20AC.
    scalar = (scalar << 6) | (next & 0x3F);
    ++length;
  }
  return {scalar, length, true};
}

// Encodes one scalar. In this file it only receives output of decode_lossy, so surrogates and
// values above U+10FFFF never reach it.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::u32string decode_lossy(std::string_view text) {
  std::u32string out;
  for (std::size_t at = 0; at < text.size();) {
    auto one = decode_one(text, at);
    out += one.scalar;
    at += one.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto one = decode_one(text, at);
    if (!one.valid) return false;
    at += one.length;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  // Valid input is returned unchanged, which skips the decode and re-encode.
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  for (char32_t c : decode_lossy(text)) append_utf8(out, c);
  return out;
}

// The characters with the Unicode property White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Covers the C0 controls plus DEL and the C1 controls (0x7F..0x9F), so tab and newline count as
// controls.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::optional<std::string> name_from_hostname(const std::vector<std::string>& dirs) {
  // No name results if the program cannot be found or run, if it exits with a nonzero code, or if
  // its output is blank after sanitizing.
  auto program = platform::find_program("hostname", dirs);
  if (!program) return std::nullopt;
  auto ran = platform::run_captured(*program);
  if (!ran || ran->exit_code != 0) return std::nullopt;
  std::string_view out(reinterpret_cast<const char*>(ran->out.data()), ran->out.size());
  // The trailing newline in the output is Unicode white space, so trimming removes it.
  return sanitize_device_name(out);
}

}  // namespace

std::optional<std::string> sanitize_device_name(std::string_view text) {
  std::u32string chars = decode_lossy(text);
  std::size_t first = 0;
  std::size_t last = chars.size();
  while (first < last && is_white_space(chars[first])) ++first;
  while (last > first && is_white_space(chars[last - 1])) --last;
  // Control characters go only after trimming: a blank beside one at an end stays.
  std::string name;
  std::size_t kept = 0;
  // The 128 limit counts kept characters, not bytes: 200 letters give the first 128. A cut made
  // here can leave white space at the new end, because trimming ran before it.
  for (std::size_t i = first; i < last && kept < kDeviceNameLimit; ++i) {
    if (is_control(chars[i])) continue;
    append_utf8(name, chars[i]);
    ++kept;
  }
  // Input that is blank or all control characters gives no name, which lets device_name fall back
  // to hostname.
  if (name.empty()) return std::nullopt;
  return name;
}

DeviceNameSources device_name_sources() {
  DeviceNameSources sources;
  sources.computer_name = platform::env_var("COMPUTERNAME");
  // The program's own directory is searched before the PATH entries.
  if (auto own = platform::executable_dir()) sources.hostname_dirs.push_back(*own);
  if (auto path = platform::env_var("PATH")) {
    auto dirs = platform::split_search_path(*path);
    sources.hostname_dirs.insert(sources.hostname_dirs.end(), dirs.begin(), dirs.end());
  }
  return sources;
}

std::optional<std::string> device_name(const DeviceNameSources& sources) {
  // A COMPUTERNAME that is not valid UTF-8 is skipped entirely rather than repaired, so hostname
  // is tried instead.
  if (sources.computer_name && is_valid_utf8(*sources.computer_name)) {
    if (auto name = sanitize_device_name(*sources.computer_name)) return name;
  }
  return name_from_hostname(sources.hostname_dirs);
}

Result<std::optional<std::string>> pick_directory(shell::App& app) {
  auto picked = app.pick_folder_blocking();
  if (!picked) return fail(picked.error());
  // A cancelled picker is a success with no path, kept apart from a picker error.
  if (!*picked) return std::optional<std::string>{};
  // A path is bytes here; the answer is JSON text, so what is not UTF-8 becomes U+FFFD.
  return std::optional<std::string>(to_valid_utf8(**picked));
}

Status set_screen_protection(shell::Window& window, bool enable) { return window.set_content_protected(enable); }

}  // namespace korvenhale
