#include "https_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <span>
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
  mutable std::condition_variable changed;
  bool stopping = false;
  std::map<std::string, HttpAnswer> answers;
  std::vector<SeenRequest> seen;

  // Writes all of `bytes`, in pieces with pauses when the answer trickles; counts what the
  // connection took. False once the client has gone or the server stops.
  bool send_body(asio::ssl::stream<tcp::socket>& stream, const HttpAnswer& answer, std::span<const std::uint8_t> bytes,
                 std::uint64_t& sent) {
    // Without trickling, the body goes out in 64 KiB writes. With `trickle_piece` 4, a 10-byte
    // body goes out as 4, 4 and 2 bytes, each followed by a pause.
    const std::size_t piece = answer.trickle_piece ? answer.trickle_piece : std::size_t{64 * 1024};
    while (!bytes.empty()) {
      const std::size_t n = std::min(piece, bytes.size());
      boost::system::error_code ec;
      asio::write(stream, asio::buffer(bytes.data(), n), ec);
      if (ec) return false;
      sent += n;
      bytes = bytes.subspan(n);
      if (answer.trickle_piece) {
        std::unique_lock lock(mutex);
        // The pause waits on the condition variable rather than sleeping, so the destructor's
        // notify ends a slow answer at once instead of after every remaining pause.
        if (changed.wait_for(lock, answer.trickle_pause, [this] { return stopping; })) return false;
      }
    }
    return true;
  }

  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      handle(std::move(socket));
      // `handle` returns only when its connection is finished, so the next accept is armed only
      // after the current answer is over.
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
    // Only the head is awaited: the request line and its headers up to the blank line. Any request
    // body is never read.
    asio::read_until(stream, buffer, "\r\n\r\n", ec);
    if (ec) return;
    std::istream in(&buffer);
    std::string method, target, version, line;
    in >> method >> target >> version;
    // Drops the rest of the request line, so the header loop starts on the first header.
    std::getline(in, line);
    SeenRequest request{target, {}};
    // The blank line that ends the head reads as "\r", because getline keeps the carriage return.
    while (std::getline(in, line) && line != "\r") {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
      // A header sent twice keeps its last value.
      request.headers[name] = value;
    }
    // Paths that were never registered with `serve` get this 404 answer.
    HttpAnswer answer{404, "text/plain", to_bytes("not found"), std::nullopt, ""};
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex);
      index = seen.size();
      // The request is recorded before the answer is written, so `requests` shows it while its
      // answer is still going out. `index` marks where to fill in the outcome afterwards.
      seen.push_back(request);
      if (auto it = answers.find(target); it != answers.end()) answer = it->second;
    }
    // Example: a 3-byte body, `filler_count` 100000 and a 2-byte `after` give 100005, which is
    // declared unless `declared_length` overrides it or `without_length` drops the header.
    const std::uint64_t length = answer.body.size() + answer.filler_count + answer.after.size();
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nContent-Type: " + answer.content_type + "\r\n";
    if (!answer.without_length) {
      head += "Content-Length: " + std::to_string(answer.declared_length.value_or(length)) + "\r\n";
    }
    head += "Connection: close\r\n";
    if (!answer.location.empty()) head += "Location: " + answer.location + "\r\n";
    head += "\r\n";
    asio::write(stream, asio::buffer(head), ec);
    std::uint64_t sent = 0;
    bool whole = !ec && send_body(stream, answer, answer.body, sent);
    if (whole && answer.filler_count) {
      const Bytes block(64 * 1024, static_cast<std::uint8_t>(answer.filler));
      for (std::uint64_t left = answer.filler_count; whole && left > 0;) {
        // Filler goes out in blocks of at most 64 KiB: 100000 filler bytes are sent as 65536 and
        // then 34464.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        whole = send_body(stream, answer, std::span(block).first(n), sent);
        left -= n;
      }
    }
    if (whole) whole = send_body(stream, answer, answer.after, sent);
    // The TLS shutdown is sent only after a whole answer; it is skipped once a write has failed or
    // the server is stopping.
    if (whole) stream.shutdown(ec);
    {
      std::lock_guard lock(mutex);
      seen[index].body_bytes_sent = sent;
      seen[index].client_hung_up = !whole;
      seen[index].answered = true;
    }
    // Wakes `wait_answered`, which counts the answered requests again.
    changed.notify_all();
  }
};

HttpsServer::HttpsServer(const std::string& cert_pem, const std::string& key_pem) : impl_(std::make_unique<Impl>()) {
  impl_->tls.use_certificate_chain_file(cert_pem);
  impl_->tls.use_private_key_file(key_pem, asio::ssl::context::pem);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  // Port 0 lets the system choose a free port; `port_` reads back which one it chose.
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // The accept is armed before the thread starts, so `io.run` has work waiting and does not return
  // at once.
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

HttpsServer::~HttpsServer() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set first and announced, so a connection pausing in `send_body` gives up instead of holding
    // up the join.
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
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

std::vector<SeenRequest> HttpsServer::wait_answered(std::size_t count) const {
  std::unique_lock lock(impl_->mutex);
  // The wait is bounded. The requests are returned even if fewer than `count` were answered, so
  // callers must check the count themselves.
  impl_->changed.wait_for(lock, std::chrono::seconds(60), [&] {
    return static_cast<std::size_t>(std::count_if(impl_->seen.begin(), impl_->seen.end(),
                                                  [](const SeenRequest& r) { return r.answered; })) >= count;
  });
  return impl_->seen;
}

void make_test_certificate(const std::string& cert_pem, const std::string& key_pem) {
  std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                        key_pem + "' -out '" + cert_pem + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) fatal("openssl could not make the test certificate");
}

}  // namespace korvenhale::testing
