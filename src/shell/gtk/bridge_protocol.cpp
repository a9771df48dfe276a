#include "shell/gtk/bridge_protocol.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "shell/assets.hpp"

namespace korvenhale::shell::gtk {

namespace {

using ascii::equal_ignoring_case;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    int high = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (high < 0 || low < 0) return fail("invalid percent-encoding in the command name");
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::string_view cut_query(std::string_view url) {
  return url.substr(0, std::min(url.find('?'), url.find('#')));
}

// "app://localhost" itself, or followed by a path, query or fragment.
bool is_origin_or_below(std::string_view url, std::string_view origin) {
  if (!url.starts_with(origin)) return false;
  if (url.size() == origin.size()) return true;
  char next = url[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

// The media type of a Content-Type value: before any parameter, trimmed, lower case.
std::string media_type(std::string_view value) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && ascii::is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && ascii::is_space(value.back())) value.remove_suffix(1);
  return ascii::lower(value);
}

// JSON that is also a JavaScript expression: ASCII only, invalid UTF-8 replaced.
std::string js_literal(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

// Every answer names the app origin, without which the page could not read it, and
// nosniff: a page that loads a bridge address as a script or a style gets nothing run.
void add_answer_headers(SchemeResponse& response) {
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
}

}  // namespace

Result<std::string> page_url(std::string_view url) {
  if (is_app_url(url)) return std::string(url);
  if (url.find("://") != std::string_view::npos || url.starts_with("about:") || url.starts_with("data:") ||
      url.starts_with("javascript:") || url.starts_with("blob:")) {
    return fail("a window can only show pages of the application's own origin: " + std::string(url));
  }
  while (url.starts_with('/')) url.remove_prefix(1);
  return std::string(kAppOrigin) + "/" + std::string(url);
}

bool is_app_url(std::string_view url) { return is_origin_or_below(url, kAppOrigin); }

bool allows_navigation(std::string_view url) { return is_app_url(url); }

Origin origin_of_page(std::string_view page_uri) { return Origin{is_app_url(page_uri), std::string(page_uri)}; }

std::string SchemeResponse::content_type() const {
  for (const auto& [name, value] : headers) {
    if (equal_ignoring_case(name, "content-type")) return value;
  }
  return {};
}

Result<std::string> command_from_ipc_url(std::string_view url) {
  if (!is_origin_or_below(url, kIpcOrigin)) return fail("not a bridge address");
  std::string_view path = cut_query(url.substr(kIpcOrigin.size()));
  if (path.starts_with('/')) path.remove_prefix(1);
  // An empty name goes on like any other: the dispatcher does not know it, and the page
  // is told so in the one way every unknown name is.
  return percent_decode(path);
}

Result<BridgeCall> parse_ipc_request(const IpcRequest& in) {
  if (in.method != "POST") return fail("the bridge takes POST requests only");
  auto command = command_from_ipc_url(in.url);
  if (!command) return fail(command.error());

  BridgeCall call;
  call.request.command = std::move(*command);
  std::string content_type;
  for (const auto& [name, value] : in.headers) {
    if (equal_ignoring_case(name, kKeyHeader)) {
      if (call.key.empty()) call.key = value;
      continue;
    }
    if (content_type.empty() && equal_ignoring_case(name, "content-type")) content_type = value;
    call.request.headers.add(name, value);
  }

  if (media_type(content_type) == "application/json") {
    if (in.body.empty()) {
      call.request.payload = Json::object();
    } else {
      Json args = Json::parse(in.body.begin(), in.body.end(), nullptr, false);
      if (args.is_discarded()) return fail("the request body is not valid JSON");
      call.request.payload = std::move(args);
    }
  } else {
    call.request.payload = in.body;
  }
  call.request.window_label = in.window_label;
  call.request.origin = origin_of_page(in.page_uri);
  return call;
}

SchemeResponse answer_response(Answer answer) {
  SchemeResponse response;
  switch (answer.kind) {
    case Answer::Kind::json:
      response.headers.emplace_back("Content-Type", "application/json");
      response.body = to_bytes(answer.json.dump(-1, ' ', false, Json::error_handler_t::replace));
      break;
    case Answer::Kind::raw:
      response.headers.emplace_back("Content-Type", "application/octet-stream");
      response.body = std::move(answer.raw);
      break;
    case Answer::Kind::error:
      response.status = 400;
      response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      response.body = to_bytes(answer.error);
      break;
  }
  add_answer_headers(response);
  return response;
}

SchemeResponse preflight_response(std::string_view requested_headers) {
  SchemeResponse response;
  response.status = 204;
  add_answer_headers(response);
  response.headers.emplace_back("Access-Control-Allow-Methods", "POST");
  if (!requested_headers.empty()) {
    response.headers.emplace_back("Access-Control-Allow-Headers", std::string(requested_headers));
  }
  response.headers.emplace_back("Access-Control-Max-Age", "600");
  return response;
}

SchemeResponse refusal_response(int status, std::string_view text) {
  SchemeResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  response.body = to_bytes(text);
  add_answer_headers(response);
  return response;
}

std::string event_script(std::string_view event, const Json& payload) {
  // The payload travels as the text of its JSON, which the bridge parses: written into the
  // script as a literal, a "__proto__" key would become the object's prototype. A document
  // without the bridge (an SVG or XML file shown as the page) holds undefined in its place,
  // and nobody there listens.
  const std::string json = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  return "window.__KORVENHALE__&&window.__KORVENHALE__.__deliver(" + js_literal(Json(std::string(event))) + "," +
         js_literal(Json(json)) + ");";
}

}  // namespace korvenhale::shell::gtk
