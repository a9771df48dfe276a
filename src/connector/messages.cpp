#include "connector/messages.hpp"

#include "base/fatal.hpp"
#include "biometrics/biometrics.hpp"
#include "connector/vault_lock.hpp"
#include "connector/websocket.hpp"
#include "shell/app.hpp"

namespace korvenhale::connector {

namespace asio = boost::asio;

namespace {

bool vault_locked(shell::App& app) {
  auto lock = app.state<VaultLock>();
  // The setup step registers it before the connector starts: its absence is a bug.
  if (!lock) fatal("managed state korvenhale::VaultLock is not registered");
  return lock->load();
}

asio::awaitable<Reply> verify_for_extension(shell::App& app, UnlockPermit& permit, const nlohmann::json& id) {
  auto held = permit.try_take();
  if (!held) co_return busy_reply(id);
  shell::raise_window(app, "main", shell::RaiseOrder::show_first);
  // If the task is dropped while this waits, `held` gives the permit back as it goes.
  Result<bool> outcome = co_await biometrics::verify(app, kExtensionPrompt);
  held->release();
  if (!outcome) co_return verification_error_reply(id, outcome.error());
  co_return verification_reply(id, *outcome);
}

}  // namespace

asio::awaitable<Reply> answer_request(shell::App& app, UnlockPermit& permit, const Incoming& request) {
  if (request.type == "desktop:ping") co_return pong_reply(request.id, vault_locked(app));
  if (request.type == "desktop:biometric-unlock") co_return co_await verify_for_extension(app, permit, request.id);
  co_return unknown_type_reply(request.id);
}

asio::awaitable<void> handle_connection(asio::ip::tcp::socket& socket, shell::App& app, UnlockPermit& permit,
                                        ConnectionEvents events) {
  if (!co_await accept_websocket(socket, events.opened)) co_return;
  WebSocket websocket(socket);
  for (;;) {
    WebSocket::Message message = co_await websocket.read();
    if (events.heard && message.kind != WebSocket::Kind::ended) events.heard();
    switch (message.kind) {
      case WebSocket::Kind::ended:
      case WebSocket::Kind::closed:
        co_return;
      case WebSocket::Kind::binary:
      case WebSocket::Kind::ping:
      case WebSocket::Kind::pong:
        continue;
      case WebSocket::Kind::text:
        break;
    }
    // Strictly one at a time: the next message is not read before this reply is out.
    Reply reply;
    if (auto request = read_incoming(message.text)) {
      reply = co_await answer_request(app, permit, *request);
    } else {
      reply = invalid_request_reply();
    }
    std::string text = write_reply(reply);
    if (!co_await websocket.send_text(text)) co_return;
  }
}

}  // namespace korvenhale::connector
