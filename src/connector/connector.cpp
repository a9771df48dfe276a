#include "connector/connector.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <string>

#include "base/log.hpp"
#include "connector/messages.hpp"
#include "connector/unlock_permit.hpp"
#include "platform/socket.hpp"
#include "shell/app.hpp"

namespace korvenhale::connector {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

platform::Error error_from(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return platform::os_error(ec.value());
  return platform::plain_error(ec.message());
}

}  // namespace

platform::Expected<tcp::acceptor> open_listener(asio::io_context& io, std::uint16_t port) {
  auto listening = platform::listen_tcp4(platform::kIpv4Loopback, port, kListenBacklog);
  if (!listening) return std::unexpected(listening.error());
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.assign(tcp::v4(), listening->fd(), ec);
  if (ec) return std::unexpected(error_from(ec));  // `listening` still owns and closes it
  listening->release();
  return acceptor;
}

asio::awaitable<void> accept_connections(shell::App& app, tcp::acceptor acceptor) {
  auto permit = std::make_shared<UnlockPermit>();
  asio::steady_timer rest(acceptor.get_executor());
  for (;;) {
    boost::system::error_code ec;
    co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    // Asio's own accept leaves the new socket open across exec; this one is close-on-exec
    // from the start.
    platform::Expected<platform::SocketHandle> accepted =
        ec ? std::unexpected(error_from(ec)) : platform::accept_connection(acceptor.native_handle());
    if (!accepted) {
      if (platform::is_would_block(accepted.error())) continue;
      if (platform::is_resource_shortage(accepted.error())) {
        rest.expires_after(kShortageRest);
        co_await rest.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      } else {
        // Any other failure is dropped and accepting goes on at once, from the back of the
        // queue so that this worker still serves other tasks.
        co_await asio::post(acceptor.get_executor(), asio::use_awaitable);
      }
      continue;
    }
    tcp::socket socket(acceptor.get_executor());
    socket.assign(tcp::v4(), accepted->fd(), ec);
    if (ec) continue;  // `accepted` still owns the descriptor and closes it
    accepted->release();
    app.spawn(handle_connection(std::move(socket), app, permit));
  }
}

asio::awaitable<void> serve_connector(shell::App& app, std::uint16_t port) {
  auto acceptor = open_listener(app.runtime().context(), port);
  if (!acceptor) {
    log::error("conector local no disponible en 127.0.0.1:" + std::to_string(port) + ": " + acceptor.error().text);
    co_return;
  }
  co_await accept_connections(app, std::move(*acceptor));
}

}  // namespace korvenhale::connector
