#include "https_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <istream>

#include "base/fatal.hpp"

namespace korvenhale::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

struct HttpsServer::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  std::map<std::string, HttpAnswer> answers;
  std::vector<SeenRequest> seen;

  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      handle(std::move(socket));
      accept();
    });
  }

  // One request per connection; the test server has no need for more.
  void handle(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    asio::streambuf buffer;
    asio::read_until(stream, buffer, "\r\n\r\n", ec);
    if (ec) return;
    std::istream in(&buffer);
    std::string method, target, version, line;
    in >> method >> target >> version;
    std::getline(in, line);
    SeenRequest request{target, {}};
    while (std::getline(in, line) && line != "\r") {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
      request.headers[name] = value;
    }
    HttpAnswer answer{404, "text/plain", to_bytes("not found"), std::nullopt, ""};
    {
      std::lock_guard lock(mutex);
      seen.push_back(request);
      if (auto it = answers.find(target); it != answers.end()) answer = it->second;
    }
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nContent-Type: " + answer.content_type +
                       "\r\nContent-Length: " + std::to_string(answer.declared_length.value_or(answer.body.size())) +
                       "\r\nConnection: close\r\n";
    if (!answer.location.empty()) head += "Location: " + answer.location + "\r\n";
    head += "\r\n";
    asio::write(stream, asio::buffer(head), ec);
    if (!ec && !answer.body.empty()) asio::write(stream, asio::buffer(answer.body), ec);
    stream.shutdown(ec);
  }
};

HttpsServer::HttpsServer(const std::string& cert_pem, const std::string& key_pem) : impl_(std::make_unique<Impl>()) {
  impl_->tls.use_certificate_chain_file(cert_pem);
  impl_->tls.use_private_key_file(key_pem, asio::ssl::context::pem);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

HttpsServer::~HttpsServer() {
  asio::post(impl_->io, [this] { impl_->acceptor.close(); });
  impl_->io.stop();
  impl_->thread.join();
}

std::string HttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpsServer::serve(const std::string& path, HttpAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->answers[path] = std::move(answer);
}

std::vector<SeenRequest> HttpsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

void make_test_certificate(const std::string& cert_pem, const std::string& key_pem) {
  std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                        key_pem + "' -out '" + cert_pem + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) fatal("openssl could not make the test certificate");
}

}  // namespace korvenhale::testing
