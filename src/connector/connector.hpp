#pragma once
// The browser-extension connector's server: one listening socket on 127.0.0.1, one task
// per accepted connection, all on a thread of the connector's own.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/error.hpp"

namespace korvenhale::shell {
class App;
}

namespace korvenhale::connector {

inline constexpr int kListenBacklog = 128;

// How long a new connection may take to send its whole upgrade request head. A browser
// sends it in one piece at once; a peer still silent after this is closed.
inline constexpr std::chrono::seconds kHandshakeTime{10};

// Connections open at once. An extension keeps one or a few for its whole session; the
// cap keeps a flood of connections from taking the process's descriptors. At the cap the
// one quiet for the longest makes room, one still in its handshake first, so a newcomer
// always gets in.
inline constexpr std::size_t kMaxConnections = 64;

// How long accepting rests after it failed for want of descriptors or memory. The pending
// connection stays queued and the listening socket stays readable, so accepting again at
// once would only spin until something else lets go; a short rest costs a client that
// comes in the meantime no more than this delay.
inline constexpr std::chrono::milliseconds kShortageRest{50};

// The browser-extension connector on 127.0.0.1:`port`; runs until the process ends, or
// writes one line to standard error and ends when it cannot listen.
boost::asio::awaitable<void> serve_connector(shell::App& app, std::uint16_t port);

// The listening socket on 127.0.0.1:`port`, registered with `io`.
platform::Expected<boost::asio::ip::tcp::acceptor> open_listener(boost::asio::io_context& io, std::uint16_t port);

// Creates `unlock_permit` and accepts connections on `acceptor`'s socket, each served by
// a task of its own, on a thread that this task starts and that ends with it (when the
// run time it was spawned on is torn down). Accept failures are dropped; one for want of
// descriptors or memory makes accepting rest for `kShortageRest` first.
boost::asio::awaitable<void> accept_connections(shell::App& app, boost::asio::ip::tcp::acceptor acceptor);

}  // namespace korvenhale::connector
