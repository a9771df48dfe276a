#pragma once
// HTTPS requests of the self-updater. Only https is spoken, redirects included, and the
// server's certificate is always verified.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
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
  // The whole exchange; zero: no limit.
  std::chrono::milliseconds timeout{0};
  // Given up when less than one byte a second arrives for this long.
  std::chrono::seconds stall_timeout{60};
  // Trust only the certificates of this file instead of the system's (tests).
  std::optional<Path> ca_file;
};

struct HttpResponse {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // as the server declared it
  Bytes body;
};

// Called for each piece of a successful (200) body as it arrives: its size and the
// declared total, when known.
using HttpProgress = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

// A GET. A transfer that fails, or ends short of its declared length, is an error whose
// text describes it; an HTTP status of any kind is a response.
Expected<HttpResponse> https_get(const HttpRequest& request, const HttpProgress& progress = {});

}  // namespace korvenhale::platform
