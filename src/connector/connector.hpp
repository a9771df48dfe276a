#pragma once
#include <cstdint>

#include <boost/asio/awaitable.hpp>

namespace korvenhale::shell {
class App;
}

namespace korvenhale::connector {

// The browser-extension connector on 127.0.0.1:`port`; runs until the process ends, or
// writes one line to standard error and ends when it cannot listen.
boost::asio::awaitable<void> serve_connector(shell::App& app, std::uint16_t port);

}  // namespace korvenhale::connector
