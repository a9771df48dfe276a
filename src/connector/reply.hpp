#pragma once
// The connector's replies: JSON objects whose keys come out in ascending byte order
// (nlohmann::json keeps its members in a sorted map), written compact.
#include <string>

#include <nlohmann/json.hpp>

namespace korvenhale::connector {

using Reply = nlohmann::json;

Reply invalid_request_reply();
Reply pong_reply(const nlohmann::json& id, bool locked);
Reply busy_reply(const nlohmann::json& id);
Reply verification_reply(const nlohmann::json& id, bool verified);
Reply verification_error_reply(const nlohmann::json& id, const std::string& error);
Reply unknown_type_reply(const nlohmann::json& id);

// Compact text, no white space; strings with the minimal escaping (control characters as
// \u00xx in lower case, "/" and non-ASCII text as they are). `id` is written again from
// its value: integers of the 64-bit ranges exactly, other numbers as the shortest text that
// reads back as the same double.
std::string write_reply(const Reply& reply);

}  // namespace korvenhale::connector
