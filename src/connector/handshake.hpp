#pragma once
// The WebSocket opening handshake as the connector sees it: the request head, its
// validation, the origin check and the two answers. Pure functions on bytes; the reading
// and writing happen in websocket.cpp.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvenhale::connector {

// A request head with more fields is refused.
inline constexpr std::size_t kMaxHeaderFields = 124;

// Our own guards while the head is read: a head larger than this, or one that needs more
// reads than this, fails the handshake. Browsers send their upgrade request in one piece of
// well under a kilobyte (a few kilobytes with cookies); the guards only stop a peer that
// would have us buffer without end or wake up for every byte it dribbles in.
inline constexpr std::size_t kMaxHeadBytes = 65536;
inline constexpr std::size_t kMaxHeadReads = 64;

inline constexpr std::string_view kRefusalAnswer = "HTTP/1.1 403 Forbidden\r\n\r\norigin not allowed";

// The index just past the empty line that ends the head in `buffer`, or nothing while it
// is incomplete. Searching resumes at `searched` (what an earlier call already looked at).
std::optional<std::size_t> find_head_end(std::string_view buffer, std::size_t searched = 0);

// A request that passed every check of the handshake.
struct UpgradeRequest {
  std::string target;
  // In the order received; names as sent.
  std::vector<std::pair<std::string, std::string>> fields;

  // The first field of that name, names compared without regard to ASCII case.
  const std::string* field(std::string_view name) const;
  const std::string& key() const { return *field("Sec-WebSocket-Key"); }
};

// Validates a complete head (request line through the empty line) as a WebSocket upgrade:
// at most 124 fields, "GET", HTTP/1.1, well-formed fields and request target, then the
// `Connection`, `Upgrade`, `Sec-WebSocket-Version` and `Sec-WebSocket-Key` fields.
// Nothing when any check fails: the caller closes without an answer.
std::optional<UpgradeRequest> parse_upgrade_request(std::string_view head);

// The RFC 6455 accept value: Base64 of the SHA-1 of the key and the protocol's GUID.
std::string accept_value(std::string_view key);
// The 101 answer for `key`, header names in lower case, no subprotocol, no extension.
std::string switching_protocols_answer(std::string_view key);

// Admits only pages of browser extensions: gives `prepared` back unchanged, or the
// refusal answer. Reads the request's fields and nothing else.
std::string check_origin(const UpgradeRequest& request, std::string prepared);
bool origin_allowed(const UpgradeRequest& request);

}  // namespace korvenhale::connector
