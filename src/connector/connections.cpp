#include "connector/connections.hpp"

#include <algorithm>

namespace korvenhale::connector {

bool Connections::admit(std::shared_ptr<Connection> connection) {
  if (open_.size() >= cap_) {
    auto waiting = std::ranges::find_if(open_, [](const auto& c) { return !c->handshaken; });
    if (waiting == open_.end()) return false;
    boost::system::error_code ignored;
    (*waiting)->socket.close(ignored);  // its task sees the read fail and ends
    open_.erase(waiting);
  }
  open_.push_back(std::move(connection));
  return true;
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
