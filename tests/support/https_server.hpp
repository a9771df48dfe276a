#pragma once
// A small HTTPS server on 127.0.0.1 for tests: serves fixed answers by path on a thread
// of its own, with a certificate that the test made and trusts.
#include <atomic>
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
  int status = 200;
  std::string content_type = "application/octet-stream";
  Bytes body;
  // Declares this length instead of the body's (to cut a transfer short).
  std::optional<std::size_t> declared_length;
  std::string location;  // for redirects
};

struct SeenRequest {
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  unsigned short port_ = 0;
};

// Makes a self-signed certificate for 127.0.0.1 with the openssl tool; fatal on failure.
void make_test_certificate(const std::string& cert_pem, const std::string& key_pem);

}  // namespace korvenhale::testing
