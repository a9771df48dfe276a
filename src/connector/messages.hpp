#pragma once
// A connector connection: the handshake, then one reply for each text message, in order.
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "connector/incoming.hpp"
#include "connector/reply.hpp"
#include "connector/unlock_permit.hpp"

namespace korvenhale::shell {
class App;
}

namespace korvenhale::connector {

// The prompt of the consent dialog that the extension asks for.
inline constexpr const char* kExtensionPrompt = "Korvenhale: confirmar desde la extensión del navegador";

// What the server wants to know of a connection as it goes.
struct ConnectionEvents {
  std::function<void()> opened;  // its 101 answer is written
  std::function<void()> heard;   // a whole message came in (a control frame included)
};

// Serves one accepted connection until the peer closes it, a read fails or a reply cannot
// be sent. Nothing is logged and nothing reaches the front end.
boost::asio::awaitable<void> handle_connection(boost::asio::ip::tcp::socket& socket, shell::App& app,
                                               UnlockPermit& permit, ConnectionEvents events);

// The reply to one valid request. May wait for the consent dialog; never fails, except
// that a missing VaultLock is fatal.
boost::asio::awaitable<Reply> answer_request(shell::App& app, UnlockPermit& permit, const Incoming& request);

}  // namespace korvenhale::connector
