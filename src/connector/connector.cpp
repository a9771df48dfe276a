#include "connector/connector.hpp"

namespace korvenhale::connector {

boost::asio::awaitable<void> serve_connector(shell::App&, std::uint16_t) { co_return; }

}  // namespace korvenhale::connector
