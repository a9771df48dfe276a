#include "platform/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace korvenhale::platform {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl = nullptr;
  const HttpProgress* progress = nullptr;
  HttpResponse response;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  auto& response = transfer->response;
  if (response.status == 0) {
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &response.status);
    curl_off_t declared = -1;
    if (curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
        declared >= 0) {
      response.content_length = static_cast<std::uint64_t>(declared);
    }
  }
  response.body.insert(response.body.end(), data, data + length);
  if (response.status == 200 && transfer->progress && *transfer->progress) {
    (*transfer->progress)(length, response.content_length);
  }
  return length;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

Expected<HttpResponse> https_get(const HttpRequest& request, const HttpProgress& progress) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(plain_error("the HTTP client could not be created"));
  Transfer transfer{curl.get(), &progress, {}};
  char error[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) return std::unexpected(plain_error("out of memory"));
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

  CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    std::string text = error[0] ? std::string(error) : std::string(curl_easy_strerror(code));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return std::unexpected(plain_error(text));
  }
  auto& response = transfer.response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  // An empty body never reached the body callback.
  curl_off_t declared = -1;
  if (!response.content_length && curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
      declared >= 0) {
    response.content_length = static_cast<std::uint64_t>(declared);
  }
  if (response.content_length && *response.content_length != response.body.size()) {
    return std::unexpected(plain_error("the body ended after " + std::to_string(response.body.size()) +
                                       " of " + std::to_string(*response.content_length) + " bytes"));
  }
  return std::move(response);
}

}  // namespace korvenhale::platform
