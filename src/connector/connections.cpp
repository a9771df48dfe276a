/*
 * Keeps the list of open connections: admit adds one, closing the quietest when the cap is
 * reached; forget drops one by its address; close_all closes every socket and drops them all.
 */
#include "connector/connections.hpp"

#include <algorithm>

namespace korvenhale::connector {

void Connections::admit(std::shared_ptr<Connection> connection) {
  heard(*connection);
  if (open_.size() >= cap_ && !open_.empty()) {
    // Pairs compare false before true, so a connection still in its handshake goes first; among
    // equals the smallest tick, the one heard longest ago, goes.
    auto quietest = std::ranges::min_element(open_, {}, [](const auto& c) {
      return std::pair(c->handshaken, c->last_heard);
    });
    boost::system::error_code ignored;
    (*quietest)->socket.close(ignored);  // its task sees its wait fail and ends
    open_.erase(quietest);
  }
  open_.push_back(std::move(connection));
}

void Connections::forget(const Connection* connection) {
  std::erase_if(open_, [connection](const auto& c) { return c.get() == connection; });
}

void Connections::close_all() {
  boost::system::error_code ignored;
  for (auto& c : open_) c->socket.close(ignored);
  open_.clear();
}

}  // namespace korvenhale::connector
