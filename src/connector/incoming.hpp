#pragma once
// `Incoming`: one request of the browser extension, read from the text of one message.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvenhale::connector {

// Deeper `id` values are refused; a flat array or object is one level.
inline constexpr std::size_t kMaxIdDepth = 126;

struct Incoming {
  std::string type;
  nlohmann::json id;  // null when the request had none
};

// Reads `{"type": ..., "id": ...}` (other members ignored, `type` or `id` twice refused)
// or `[type, id]`, with nothing but JSON white space around it. Nothing when the text is
// anything else; the reader's own complaint is of no use to the extension.
std::optional<Incoming> read_incoming(std::string_view text);

}  // namespace korvenhale::connector
