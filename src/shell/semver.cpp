/*
 * Turns version text into a SemVer and orders two of them. parse_semver cuts off the build part
 * after the first '+', then the pre-release after the first '-', and then needs exactly three
 * numeric core parts. compare_semver orders by the core numbers, then identifier by identifier
 * through the pre-release.
 */
#include "shell/semver.hpp"

#include <charconv>
#include <string>
#include <vector>

namespace korvenhale::shell {

namespace {

bool is_numeric(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::uint64_t> number(std::string_view s) {
  // Rejects leading zeros but accepts "0" itself; text past the uint64 range makes from_chars
  // fail, so nothing is returned.
  if (!is_numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

// Always returns at least one part: "" gives {""} and "a..b" gives {"a", "", "b"}, so an empty
// identifier shows up as an empty part.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    parts.push_back(s.substr(start, at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

bool valid_identifiers(std::string_view s, bool numeric_no_leading_zero) {
  for (auto part : split(s, '.')) {
    if (part.empty()) return false;
    if (part.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
        std::string_view::npos) {
      return false;
    }
    // Only pre-release text passes true, so build metadata such as "01" is accepted.
    if (numeric_no_leading_zero && is_numeric(part) && part.size() > 1 && part[0] == '0') return false;
  }
  return true;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // Searched after the build is cut, so "1.0.0+x-y" keeps "x-y" as build; "1.0.0-a-b" gets pre
  // "a-b".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() == b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;  // a pre-release comes before its release
  }
  auto pa = split(a.pre, '.'), pb = split(b.pre, '.');
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    bool na = is_numeric(pa[i]), nb = is_numeric(pb[i]);
    if (na && nb) {
      // Parsed numeric identifiers have no leading zeros, so the longer one is larger ("10" >
      // "9"), and equal lengths compare digit by digit.
      if (pa[i].size() != pb[i].size()) return pa[i].size() < pb[i].size() ? -1 : 1;
      if (int c = pa[i].compare(pb[i]); c != 0) return c < 0 ? -1 : 1;
    } else if (na != nb) {
      // A numeric identifier ranks below an alphanumeric one.
      return na ? -1 : 1;
    } else if (int c = pa[i].compare(pb[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  if (pa.size() == pb.size()) return 0;
  // With equal leading identifiers, the longer list ranks higher: "alpha" < "alpha.1".
  return pa.size() < pb.size() ? -1 : 1;
}

}  // namespace korvenhale::shell
