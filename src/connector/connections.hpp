#pragma once
// The connector's open connections, in the order they were accepted. Only the connector's
// own thread touches them, so there is no lock.
#include <cstddef>
#include <list>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

namespace korvenhale::connector {

struct Connection {
  explicit Connection(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
  boost::asio::ip::tcp::socket socket;
  bool handshaken = false;
};

class Connections {
 public:
  explicit Connections(std::size_t cap) : cap_(cap) {}

  // Counts `connection` among the open ones. At the cap the oldest one still in its
  // handshake is closed and forgotten to make room: an extension finishes its handshake
  // at once, so what waits there is a peer that sends nothing. False, and nothing
  // counted, when every open connection has finished its handshake.
  bool admit(std::shared_ptr<Connection> connection);
  // Forgets `connection` (nothing when it is not counted).
  void forget(const Connection* connection);
  // Closes and forgets every connection.
  void close_all();
  std::size_t size() const { return open_.size(); }

 private:
  std::size_t cap_;
  std::list<std::shared_ptr<Connection>> open_;
};

}  // namespace korvenhale::connector
