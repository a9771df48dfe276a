#pragma once
// The page side of the GTK backend without GTK: which pages a view may show, where a
// window's page lives, how a call of the `ipc` scheme becomes an InvokeRequest and how
// its answer goes back, and the script that gives every page the bridge. Kept free of
// GTK and WebKit types so that it is tested without a display.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/invoke.hpp"

namespace korvenhale::shell::gtk {

// The scheme that carries the bridge's calls: fetch('ipc://localhost/<command>').
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kIpcOrigin = "ipc://localhost";
// The request header that carries the run key; never handed on as a request header.
inline constexpr std::string_view kKeyHeader = "x-korvenhale-key";

// The address a window loads for its settings' url: a page of the application's own
// origin ("index.html?export" -> "app://localhost/index.html?export"). An absolute
// address of another origin is refused: windows show only the embedded front end.
Result<std::string> page_url(std::string_view url);

// True for addresses of the application's own origin ("app://localhost" and below).
bool is_app_url(std::string_view url);

// Whether a view may navigate to `url`: the application's own pages only. Not blob:,
// about: or data: addresses, though they may take the app's origin: a document of
// another address would be the page's own making, and WebKit does not say which frame
// a navigation is for, so the rule the main frame needs holds for every frame.
bool allows_navigation(std::string_view url);

// The calling page as the access table sees it, from the view's current address; never
// from anything the page sends.
Origin origin_of_page(std::string_view page_uri);

// One request of the `ipc` scheme, as read from WebKit.
struct IpcRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
  std::string page_uri;      // the calling view's current address
  std::string window_label;  // the window that holds the view
};

// One answer of the `ipc` or `app` scheme, as handed to WebKit.
struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  SharedBytes body;  // a raw answer's bytes as the command handed them over
  // The value of the Content-Type header, or empty.
  std::string content_type() const;
};

struct BridgeCall {
  InvokeRequest request;
  std::string key;  // the run key the call presented (empty when it had none)
};

// The command name of an `ipc` address: the percent-decoded path after the origin (empty
// for the bare origin: an unknown name like any other).
Result<std::string> command_from_ipc_url(std::string_view url);

// Builds the call: command from the address, named arguments from a JSON body
// (application/json; an empty body is an empty object), raw bytes from any other body,
// every request header but the key, and the window and origin of the calling view.
// An error is the refusal's text; the page gets it with status 400.
Result<BridgeCall> parse_ipc_request(const IpcRequest& request);

// The answer of a call: JSON as application/json, raw bytes as application/octet-stream,
// an error as status 400 with the text as its body. Every answer names the app origin in
// Access-Control-Allow-Origin, without which the page could not read it, and carries
// X-Content-Type-Options: nosniff (so do the preflight answer and the refusals). The bytes
// of a raw answer move into the response: a large body is never copied here.
SchemeResponse answer_response(Answer answer);

// The answer to a CORS preflight of the bridge (no key can be checked here: a preflight
// carries no header values; the POST that follows is checked).
SchemeResponse preflight_response(std::string_view requested_headers);

// A call refused before it reached the shell (wrong method, unreadable request).
SchemeResponse refusal_response(int status, std::string_view text);

// The user script run at document start in every main-frame document: in the program's
// own pages, `window.__KORVENHALE__`, holding the run key and the window's label; in any
// other document the name, claimed and undefined.
std::string bridge_script(std::string_view key, std::string_view label);

// The script that hands one event to the page's listeners (the payload as JSON text).
std::string event_script(std::string_view event, const Json& payload);

}  // namespace korvenhale::shell::gtk
