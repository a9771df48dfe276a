#include "connector/connector.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "connector/connections.hpp"
#include "connector/messages.hpp"
#include "connector/unlock_permit.hpp"
#include "platform/local_socket.hpp"
#include "platform/socket.hpp"
#include "platform/thread.hpp"
#include "shell/app.hpp"

namespace korvenhale::connector {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

platform::Error error_from(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return platform::os_error(ec.value());
  return platform::plain_error(ec.message());
}

// The connector's event loop, run by one thread of its own. A connection's read, answer
// and write then follow one another on that thread instead of waking the run time's
// other workers for each step, and the connections' bookkeeping needs no lock. One
// thread is plenty: an extension sends a handful of small requests.
class ConnectorLoop {
 public:
  ConnectorLoop() : io_(1), work_(io_.get_executor()), acceptor_(io_) {}
  ~ConnectorLoop() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
    // The sockets go before the loop; the tasks' frames, destroyed with the loop, still
    // hold their connections and may forget them.
    connections_.close_all();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
  ConnectorLoop(const ConnectorLoop&) = delete;
  ConnectorLoop& operator=(const ConnectorLoop&) = delete;

  // Moves the listening socket of `from` to this loop.
  boost::system::error_code take_listener(tcp::acceptor& from) {
    boost::system::error_code ec;
    auto fd = from.release(ec);
    if (ec) return ec;
    acceptor_.assign(tcp::v4(), fd, ec);
    if (ec) platform::SocketHandle::adopt(fd);  // closed as the handle goes
    return ec;
  }
  void start(shell::App& app);

 private:
  void spawn(asio::awaitable<void> task) {
    asio::co_spawn(io_, std::move(task), [](std::exception_ptr error) {
      if (error) shell::task_failed(error);
    });
  }
  asio::awaitable<void> accept(shell::App& app);

  Connections connections_{kMaxConnections};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Closes the connection when its handshake head has not come within kHandshakeTime.
void limit_handshake(const std::shared_ptr<Connection>& connection, asio::steady_timer& deadline) {
  deadline.expires_after(kHandshakeTime);
  deadline.async_wait([weak = std::weak_ptr<Connection>(connection)](const boost::system::error_code& ec) {
    auto connection = weak.lock();
    if (ec || !connection || connection->handshaken) return;
    boost::system::error_code ignored;
    connection->socket.close(ignored);
  });
}

asio::awaitable<void> serve(shell::App& app, Connections& connections, std::shared_ptr<Connection> connection,
                            std::shared_ptr<UnlockPermit> permit) {
  struct Forget {
    Connections& all;
    const Connection* connection;
    ~Forget() { all.forget(connection); }
  } forget{connections, connection.get()};
  asio::steady_timer deadline(connection->socket.get_executor());
  limit_handshake(connection, deadline);
  ConnectionEvents events{
      .opened =
          [&] {
            connection->handshaken = true;
            connections.heard(*connection);
            deadline.cancel();
          },
      .heard = [&] { connections.heard(*connection); },
  };
  co_await handle_connection(connection->socket, app, *permit, std::move(events));
}

void ConnectorLoop::start(shell::App& app) {
  spawn(accept(app));
  thread_ = std::thread([this] {
    platform::set_current_thread_name("connector");
    io_.run();
  });
}

asio::awaitable<void> ConnectorLoop::accept(shell::App& app) {
  auto permit = std::make_shared<UnlockPermit>();
  const std::uint32_t user = platform::current_user();
  asio::steady_timer rest(io_);
  for (;;) {
    boost::system::error_code ec;
    co_await acceptor_.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    // Asio's own accept leaves the new socket open across exec; this one is close-on-exec
    // from the start.
    platform::Expected<platform::SocketHandle> accepted =
        ec ? std::unexpected(error_from(ec)) : platform::accept_connection(acceptor_.native_handle());
    if (!accepted) {
      if (platform::is_would_block(accepted.error())) continue;
      if (platform::is_resource_shortage(accepted.error())) {
        rest.expires_after(kShortageRest);
        co_await rest.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      } else {
        // Any other failure is dropped and accepting goes on, from the back of the queue.
        co_await asio::post(io_, asio::use_awaitable);
      }
      continue;
    }
    // Only this user's processes reach the connector. Another user's connection is closed
    // before a byte of it is read, and so counts toward nothing; a peer whose owner cannot
    // be read (gone already) is closed the same way.
    auto owner = platform::loopback_peer_owner(accepted->fd());
    if (!owner || *owner != user) continue;  // `accepted` closes it
    tcp::socket socket(io_);
    socket.assign(tcp::v4(), accepted->fd(), ec);
    if (ec) continue;  // `accepted` still owns the descriptor and closes it
    accepted->release();
    auto connection = std::make_shared<Connection>(std::move(socket));
    connections_.admit(connection);
    spawn(serve(app, connections_, std::move(connection), permit));
  }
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
  ConnectorLoop loop;
  if (loop.take_listener(acceptor)) co_return;
  loop.start(app);
  // The loop lives in this frame, which waits for ever: it is destroyed, and the loop's
  // thread stopped and joined, when the run time that runs this task is torn down.
  boost::system::error_code ec;
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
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
