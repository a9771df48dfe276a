#include "platform/http.hpp"

#include <curl/curl.h>

#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>
#include <string_view>

namespace korvenhale::platform {

namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl = nullptr;
  const HttpRequest* request = nullptr;
  const HttpSink* sink = nullptr;
  Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> deadline;  // from the announced length
  std::chrono::milliseconds allowed{0};
  HttpHead head;
  bool head_known = false;
  bool stopped_for_status = false;
  // The current answer's framing, from its header lines (redirects have their own).
  std::optional<std::uint64_t> header_length;
  bool chunked = false;
  std::uint64_t received = 0;
  // When the announced length was reached; the connection is then given a moment to close.
  std::optional<Clock::time_point> complete_at;
  bool ended_complete = false;
  std::optional<HttpError> failure;
};

// How long a complete body waits for the server to close the connection, so that bytes
// past the announced length are seen; a server that keeps it open costs no more.
constexpr auto kCloseWait = std::chrono::seconds(2);

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_length(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (ec != std::errc() || end != value.data() + value.size() || value.empty()) return std::nullopt;
  return length;
}

// The length is read here rather than by the client library, which would stop at it and
// silently drop whatever a server sends beyond it.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t.header_length.reset();
    t.chunked = false;
  } else if (starts_with_nocase(line, "content-length:")) {
    t.header_length = parse_length(line.substr(15));
    if (!t.header_length) {
      t.failure = HttpError{HttpFailure::other, "the answer's Content-Length is not a number"};
      return 0;
    }
  } else if (starts_with_nocase(line, "transfer-encoding:")) {
    t.chunked = true;
  }
  return size * count;
}

std::string too_slow_text(std::chrono::milliseconds allowed) {
  return "the transfer did not finish within " + std::to_string(allowed.count()) + " ms";
}

// Reads the status and announced length once, when the final answer's body begins.
void learn_head(Transfer& t) {
  if (t.head_known) return;
  t.head_known = true;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.head.status);
  // A chunked body frames itself; a length beside it means nothing.
  if (!t.chunked) t.head.content_length = t.header_length;
  const HttpRequest& r = *t.request;
  if (t.head.content_length && r.floor_rate > 0) {
    // Milliseconds that length takes at the floor rate, kept far from overflowing.
    const std::uint64_t length = std::min<std::uint64_t>(*t.head.content_length, std::uint64_t{1} << 40);
    t.allowed = r.announced_grace + std::chrono::milliseconds(length * 1000 / r.floor_rate);
    if (r.timeout.count() <= 0 || t.allowed < r.timeout) t.deadline = t.start + t.allowed;
  }
}

bool past_deadline(Transfer& t) {
  if (!t.deadline || Clock::now() < *t.deadline) return false;
  t.failure = HttpError{HttpFailure::deadline, too_slow_text(t.allowed)};
  return true;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  learn_head(t);
  if (t.head.status != 200) {
    // Only the status matters; whatever body comes with it is not read.
    t.stopped_for_status = true;
    return 0;
  }
  const HttpRequest& r = *t.request;
  if (t.head.content_length && *t.head.content_length > r.max_body) {
    t.failure = HttpError{HttpFailure::too_large, "the announced length of " + std::to_string(*t.head.content_length) +
                                                      " bytes passes the limit of " + std::to_string(r.max_body) +
                                                      " bytes"};
    return 0;
  }
  if (length > r.max_body - t.received) {
    t.failure = HttpError{HttpFailure::too_large, "the body passed the limit of " + std::to_string(r.max_body) + " bytes"};
    return 0;
  }
  if (t.head.content_length && length > *t.head.content_length - t.received) {
    t.failure = HttpError{HttpFailure::too_long, "the body passed its announced length of " +
                                                     std::to_string(*t.head.content_length) + " bytes"};
    return 0;
  }
  if (past_deadline(t)) return 0;
  t.received += length;
  if (t.head.content_length && t.received == *t.head.content_length) t.complete_at = Clock::now();
  if (*t.sink) {
    auto taken = (*t.sink)(std::span(reinterpret_cast<const std::uint8_t*>(data), length), t.head.content_length);
    if (!taken) {
      t.failure = HttpError{HttpFailure::sink, taken.error().text};
      return 0;
    }
  }
  return length;
}

// Runs about once a second even when nothing arrives, so a deadline holds against a
// server that trickles.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.complete_at && Clock::now() - *t.complete_at >= kCloseWait) {
    t.ended_complete = true;
    return 1;
  }
  return past_deadline(t) ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

HttpExpected<HttpHead> https_get_to(const HttpRequest& request, const HttpSink& sink) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(HttpError{HttpFailure::other, "the HTTP client could not be created"});
  Transfer transfer;
  transfer.curl = curl.get();
  transfer.request = &request;
  transfer.sink = &sink;
  char error[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto lines = request.headers;
  lines.emplace_back("Connection", "close");
  for (const auto& [name, value] : lines) {
    std::string line = name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) return std::unexpected(HttpError{HttpFailure::other, "out of memory"});
    (void)headers.release();  // not a failure: `grown` now holds the old list too
    headers.reset(grown);
  }

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.ca_file) {
    curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (request.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.stall_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count()));
  }
  curl_easy_setopt(c, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  const CURLcode code = curl_easy_perform(c);
  if (transfer.failure) return std::unexpected(*transfer.failure);
  if (code != CURLE_OK && !transfer.stopped_for_status && !transfer.ended_complete) {
    if (code == CURLE_OPERATION_TIMEDOUT) {
      // The client's two guards share one code: the stall guard cannot have fired before its
      // time, and the time-out fires at its own (the client's clock may run a little ahead).
      const auto elapsed = Clock::now() - transfer.start;
      const bool could_stall = request.stall_timeout.count() > 0 && elapsed >= request.stall_timeout;
      const bool at_timeout = request.timeout.count() > 0 && elapsed + std::chrono::milliseconds(100) >= request.timeout;
      if (at_timeout || !could_stall) {
        return std::unexpected(HttpError{HttpFailure::deadline, too_slow_text(request.timeout)});
      }
    }
    std::string text = error[0] ? std::string(error) : std::string(curl_easy_strerror(code));
    return std::unexpected(
        HttpError{code == CURLE_OPERATION_TIMEDOUT ? HttpFailure::stalled : HttpFailure::other, trimmed(text)});
  }
  // An empty body never reached the body callback.
  learn_head(transfer);
  if (transfer.stopped_for_status || transfer.head.status != 200) {
    return HttpHead{transfer.head.status, transfer.head.content_length};
  }
  if (transfer.head.content_length && *transfer.head.content_length != transfer.received) {
    return std::unexpected(HttpError{HttpFailure::other, "the body ended after " + std::to_string(transfer.received) +
                                                             " of " + std::to_string(*transfer.head.content_length) +
                                                             " bytes"});
  }
  return transfer.head;
}

HttpExpected<HttpResponse> https_get(const HttpRequest& request) {
  HttpResponse response;
  auto head = https_get_to(request, [&](std::span<const std::uint8_t> piece, std::optional<std::uint64_t>) {
    response.body.insert(response.body.end(), piece.begin(), piece.end());
    return Expected<void>{};
  });
  if (!head) return std::unexpected(head.error());
  response.status = head->status;
  response.content_length = head->content_length;
  return response;
}

}  // namespace korvenhale::platform
