#pragma once
// A small HTTPS server on 127.0.0.1 for tests: serves fixed answers by path on a thread
// of its own, with a certificate that the test made and trusts.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.hpp"

namespace korvenhale::testing {

struct HttpAnswer {
  HttpAnswer(int status = 200, std::string content_type = "application/octet-stream", Bytes body = {},
             std::optional<std::size_t> declared_length = std::nullopt, std::string location = {})
      : status(status),
        content_type(std::move(content_type)),
        body(std::move(body)),
        declared_length(declared_length),
        location(std::move(location)) {}

  int status = 200;
  std::string content_type = "application/octet-stream";
  Bytes body;
  // Declares this length instead of the body's (to cut a transfer short).
  std::optional<std::size_t> declared_length;
  std::string location;  // for redirects
  // Sends no Content-Length: the body ends when the server closes the connection.
  bool without_length = false;
  // After `body`, this byte `filler_count` times and then `after`: a body far larger than
  // anything the test holds, made as it is sent.
  std::uint64_t filler_count = 0;
  char filler = ' ';
  Bytes after;
  // A slow server: the body goes out in pieces of this many bytes with this pause between.
  std::size_t trickle_piece = 0;
  std::chrono::milliseconds trickle_pause{0};
};

struct SeenRequest {
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  // Filled in once the answer is over: how many body bytes the connection took before
  // the answer ended or the client went away, and whether it went away.
  std::uint64_t body_bytes_sent = 0;
  bool client_hung_up = false;
  bool answered = false;
};

class HttpsServer {
 public:
  // `cert_pem` and `key_pem` are files; the certificate must name 127.0.0.1.
  HttpsServer(const std::string& cert_pem, const std::string& key_pem);
  ~HttpsServer();

  unsigned short port() const { return port_; }
  std::string url(const std::string& path) const;
  void serve(const std::string& path, HttpAnswer answer);
  std::vector<SeenRequest> requests() const;
  // Waits (up to a generous bound) until `count` answers are over; gives the requests.
  std::vector<SeenRequest> wait_answered(std::size_t count) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  unsigned short port_ = 0;
};

// Makes a self-signed certificate for 127.0.0.1 with the openssl tool; fatal on failure.
void make_test_certificate(const std::string& cert_pem, const std::string& key_pem);

}  // namespace korvenhale::testing
