#pragma once
// The connector's open connections. Only the connector's own thread touches them, so there
// is no lock.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace korvenhale::connector {

struct Connection {
  explicit Connection(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
  boost::asio::ip::tcp::socket socket;
  bool handshaken = false;  // its 101 answer is written
  std::uint64_t last_heard = 0;  // when the peer last sent a whole message, in Connections' ticks
};

class Connections {
 public:
  explicit Connections(std::size_t cap) : cap_(cap) {}

  // Counts `connection` among the open ones; a newcomer always gets in. At the cap, room
  // is made by closing and forgetting the connection quiet for the longest, one still in
  // its handshake before any other: an extension finishes its handshake at once and then
  // speaks now and then, so what waits longest is a peer that sends nothing.
  void admit(std::shared_ptr<Connection> connection);
  // `connection` has just finished its handshake or sent a message.
  void heard(Connection& connection) { connection.last_heard = ++ticks_; }
  // Forgets `connection` (nothing when it is not counted).
  void forget(const Connection* connection);
  // Closes and forgets every connection.
  void close_all();
  std::size_t size() const { return open_.size(); }

 private:
  std::size_t cap_;
  std::uint64_t ticks_ = 0;
  std::vector<std::shared_ptr<Connection>> open_;
};

}  // namespace korvenhale::connector
