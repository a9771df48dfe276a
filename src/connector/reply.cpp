#include "connector/reply.hpp"

namespace korvenhale::connector {

Reply invalid_request_reply() { return Reply{{"type", "desktop:error"}, {"error", "invalid message"}}; }

Reply pong_reply(const nlohmann::json& id, bool locked) {
  return Reply{{"type", "desktop:pong"}, {"id", id}, {"locked", locked}, {"status", "running"}};
}

Reply busy_reply(const nlohmann::json& id) {
  return Reply{{"type", "desktop:biometric-result"}, {"id", id}, {"verified", false}, {"error", "busy"}};
}

Reply verification_reply(const nlohmann::json& id, bool verified) {
  return Reply{{"type", "desktop:biometric-result"}, {"id", id}, {"verified", verified}};
}

Reply verification_error_reply(const nlohmann::json& id, const std::string& error) {
  return Reply{{"type", "desktop:biometric-result"}, {"id", id}, {"verified", false}, {"error", error}};
}

Reply unknown_type_reply(const nlohmann::json& id) {
  return Reply{{"type", "desktop:error"}, {"id", id}, {"error", "unknown message type"}};
}

std::string write_reply(const Reply& reply) {
  // Every string in a reply is valid UTF-8 (the request was, and our own texts are); the
  // replacing handler only keeps an odd error text from the platform from throwing.
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace korvenhale::connector
