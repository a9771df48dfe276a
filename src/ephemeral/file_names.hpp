#pragma once
// Turning the front end's file-name header into a safe, short name for an ephemeral file,
// and paths into text for the front end.
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"

namespace korvenhale {

// The name as the front end sent it: the header percent-decoded byte by byte ('+' stays a
// plus sign, a '%' not followed by two hexadecimal digits stays as it is) and read as
// UTF-8. Empty when the header is absent or holds a byte that is neither visible ASCII
// nor a tab.
std::string decode_file_name(const std::optional<std::string>& header);

// The last component of `name` without control characters and the characters no
// file-system name should carry, at most 120 characters (counted before trimming), white
// space and dots trimmed from both ends; "archivo" when nothing is left. A name still
// longer than the 255 bytes a file system holds is cut on a character boundary, keeping
// its extension when part of the name before it fits.
std::string sanitize_file_name(std::string_view name);

// A path as text for the front end; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const platform::Path& path);

}  // namespace korvenhale
