#include "platform/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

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
  std::uint64_t received = 0;
  std::optional<HttpError> failure;
};

std::string too_slow_text(std::chrono::milliseconds allowed) {
  return "the transfer did not finish within " + std::to_string(allowed.count()) + " ms";
}

// Reads the status and announced length once, when the final answer's body begins.
void learn_head(Transfer& t) {
  if (t.head_known) return;
  t.head_known = true;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.head.status);
  curl_off_t declared = -1;
  if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK && declared >= 0) {
    t.head.content_length = static_cast<std::uint64_t>(declared);
  }
  const HttpRequest& r = *t.request;
  if (t.head.content_length && r.floor_rate > 0) {
    // Saturating: a length near the limit at a low rate must not wrap around.
    const std::uint64_t seconds = *t.head.content_length / r.floor_rate + 1;
    const auto capped = std::chrono::seconds(std::min<std::uint64_t>(seconds, 10ull * 365 * 24 * 3600));
    t.allowed = r.announced_grace + std::chrono::duration_cast<std::chrono::milliseconds>(capped);
    if (r.timeout.count() <= 0 || t.allowed < r.timeout) t.deadline = t.start + t.allowed;
  }
}

bool past_deadline(Transfer& t) {
  if (!t.deadline || Clock::now() < *t.deadline) return false;
  t.failure = HttpError{HttpFailure::too_slow, too_slow_text(t.allowed)};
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
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) return std::unexpected(HttpError{HttpFailure::other, "out of memory"});
    (void)headers.release();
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
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  const CURLcode code = curl_easy_perform(c);
  if (transfer.failure) return std::unexpected(*transfer.failure);
  if (code != CURLE_OK && !transfer.stopped_for_status) {
    if (code == CURLE_OPERATION_TIMEDOUT && request.timeout.count() > 0 &&
        Clock::now() - transfer.start >= request.timeout) {
      return std::unexpected(HttpError{HttpFailure::too_slow, too_slow_text(request.timeout)});
    }
    std::string text = error[0] ? std::string(error) : std::string(curl_easy_strerror(code));
    return std::unexpected(
        HttpError{code == CURLE_OPERATION_TIMEDOUT ? HttpFailure::too_slow : HttpFailure::other, trimmed(text)});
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
