#pragma once
// HTTPS requests of the self-updater. Only https is spoken, redirects included, and the
// server's certificate is always verified. Bodies are bounded: a transfer ends as soon as
// its body passes the request's limit, and never holds more than one piece in memory
// unless the caller collects it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"

namespace korvenhale::platform {

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // The whole exchange, from the first connection to the body's last byte; zero: no limit.
  std::chrono::milliseconds timeout{0};
  // Once the server announces the body's length, the exchange must also end within this
  // much plus the time that length takes at `floor_rate` bytes a second. Zero rate: unused.
  std::chrono::milliseconds announced_grace{0};
  std::uint64_t floor_rate = 0;
  // Given up when less than one byte a second arrives for this long.
  std::chrono::seconds stall_timeout{60};
  // A body announced longer than this is refused before it is read, and one that passes
  // it while arriving is refused at once.
  std::uint64_t max_body = UINT64_MAX;
  // Trust only the certificates of this file instead of the system's (tests).
  std::optional<Path> ca_file;
};

// Why a transfer failed, where the caller words it differently.
enum class HttpFailure {
  other,
  too_large,    // the body passed `max_body`
  too_long,     // the body passed its announced length
  deadline,     // the time-out or the deadline from the announced length passed
  stalled,      // less than a byte a second arrived for the stall time
  sink,         // the caller's sink refused a piece
};

struct HttpError {
  HttpFailure kind = HttpFailure::other;
  std::string text;
};

template <class T>
using HttpExpected = std::expected<T, HttpError>;

struct HttpHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // as the server declared it
};

struct HttpResponse {
  long status = 0;
  std::optional<std::uint64_t> content_length;
  Bytes body;  // only of a 200 answer
};

// Receives each piece of a 200 body as it arrives, with the declared total when known.
// An error ends the transfer with that error (kind `sink`).
using HttpSink =
    std::function<Expected<void>(std::span<const std::uint8_t> piece, std::optional<std::uint64_t> total)>;

// A GET whose 200 body goes to `sink` piece by piece and is not kept. The server is asked to
// close the connection after its answer, so a body that runs on past its announced length
// is seen and refused rather than cut. The body of any other
// status is not read: the transfer ends once the status is known. A transfer that fails,
// passes a limit or ends short of its declared length is an error describing it.
HttpExpected<HttpHead> https_get_to(const HttpRequest& request, const HttpSink& sink);

// The same, collecting the 200 body (bounded by `max_body`).
HttpExpected<HttpResponse> https_get(const HttpRequest& request);

}  // namespace korvenhale::platform
