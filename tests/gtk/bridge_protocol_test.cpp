#include "shell/gtk/bridge_protocol.hpp"

#include <gtest/gtest.h>

namespace korvenhale::shell::gtk {
namespace {

TEST(PageUrl, WindowPagesLiveUnderTheAppOrigin) {
  struct Case {
    const char* url;
    const char* page;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"index.html", "app://localhost/index.html"},
           {"index.html?export", "app://localhost/index.html?export"},
           {"/index.html?alert", "app://localhost/index.html?alert"},
           {"", "app://localhost/"},
           {"app://localhost/index.html", "app://localhost/index.html"},
       }) {
    // An empty result means the address was refused, as the next test relies on.
    auto page = page_url(c.url);
    ASSERT_TRUE(page) << c.url;
    EXPECT_EQ(*page, c.page) << c.url;
  }
}

TEST(PageUrl, OtherOriginsAreRefused) {
  // The look-alike host "localhost.example.com" and the same host under http must both fail, so
  // the whole origin has to match, not a prefix of it.
  for (const char* url : {"https://example.com/", "app://localhost.example.com/", "http://localhost/index.html",
                          "about:blank", "javascript:alert(1)", "data:text/html,hi", "blob:app://localhost/x"}) {
    EXPECT_FALSE(page_url(url)) << url;
  }
}

// Documents of other addresses that would take the app's origin (blob:, about:, data:) are
// the page's own making: no frame goes there.
TEST(Navigation, OnlyTheAppOrigin) {
  struct Case {
    const char* url;
    bool allowed;
  };
  // A port, a longer host name, a blob: address wrapping the app origin, and the empty string are
  // all refused. Only the bare origin, with or without a path, query or fragment, passes.
  for (const auto& c : std::initializer_list<Case>{
           {"app://localhost", true},
           {"app://localhost/", true},
           {"app://localhost/index.html?export#top", true},
           {"app://localhost.evil.example/", false},
           {"app://localhost:8080/", false},
           {"app://localhostx/", false},
           {"https://localhost/", false},
           {"http://ipc.localhost/", false},
           {"ipc://localhost/take_send_links", false},
           {"blob:app://localhost/5b1e0c8e-0000-4000-8000-000000000000", false},
           {"blob:https://example.com/5b1e0c8e-0000-4000-8000-000000000000", false},
           {"about:blank", false},
           {"about:blank#app://localhost/", false},
           {"about:srcdoc", false},
           {"data:text/html;base64,PHA+", false},
           {"about:config", false},
           {"data:text/html,<script>1</script>", false},
           {"file:///etc/passwd", false},
           {"", false},
       }) {
    EXPECT_EQ(allows_navigation(c.url), c.allowed) << c.url;
  }
}

TEST(Origin, LocalOnlyForTheAppOrigin) {
  // In both cases url is the address exactly as given; only the local flag differs, and the empty
  // address counts as not local.
  auto local = origin_of_page("app://localhost/index.html?export");
  EXPECT_TRUE(local.local);
  EXPECT_EQ(local.url, "app://localhost/index.html?export");
  for (const char* uri : {"https://example.com/", "app://localhost.example.com/", "about:blank", ""}) {
    auto remote = origin_of_page(uri);
    EXPECT_FALSE(remote.local) << uri;
    EXPECT_EQ(remote.url, uri);
  }
}

TEST(IpcUrl, CommandIsTheDecodedPath) {
  struct Case {
    const char* url;
    const char* command;  // nullptr: refused
  };
  // %3A decodes to ':' and %7C to '|', while the query and fragment are dropped. A bad escape such
  // as %zz or a cut one such as %4 refuses the URL, as does any other host or scheme.
  for (const auto& c : std::initializer_list<Case>{
           {"ipc://localhost/take_send_links", "take_send_links"},
           {"ipc://localhost/plugin%3Aevent%7Clisten", "plugin:event|listen"},
           {"ipc://localhost/plugin:window|close", "plugin:window|close"},
           {"ipc://localhost/nosuch?x=1#y", "nosuch"},
           // No name is a name the dispatcher does not know, answered as any other.
           {"ipc://localhost/", ""},
           {"ipc://localhost", ""},
           {"ipc://localhost/?x=1", ""},
           {"ipc://other/take_send_links", nullptr},
           {"app://localhost/take_send_links", nullptr},
           {"ipc://localhost/bad%zzname", nullptr},
           {"ipc://localhost/cut%4", nullptr},
       }) {
    auto command = command_from_ipc_url(c.url);
    if (c.command) {
      ASSERT_TRUE(command) << c.url << ": " << command.error();
      EXPECT_EQ(*command, c.command);
    } else {
      EXPECT_FALSE(command) << c.url;
    }
  }
}

IpcRequest post(std::string command, std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  IpcRequest request;
  request.method = "POST";
  request.url = "ipc://localhost/" + command;
  request.headers = std::move(headers);
  request.body = to_bytes(body);
  request.page_uri = "app://localhost/index.html";
  request.window_label = "main";
  return request;
}

TEST(IpcRequest, JsonArgumentsWindowAndOrigin) {
  // The key is found under mixed-case "X-Korvenhale-Key", so header names match without regard to
  // case.
  auto call = parse_ipc_request(post("update_watched_paths",
                                     {{"Content-Type", "application/json; charset=UTF-8"},
                                      {"X-Korvenhale-Key", "k3y"},
                                      {"x-blob-id", "abc"},
                                      {"Origin", "app://localhost"}},
                                     R"({"paths":["/tmp"],"b":1})"));
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->key, "k3y");
  EXPECT_EQ(call->request.command, "update_watched_paths");
  ASSERT_TRUE(std::holds_alternative<Json>(call->request.payload));
  // Argument order is kept as sent.
  EXPECT_EQ(std::get<Json>(call->request.payload).dump(), R"({"paths":["/tmp"],"b":1})");
  EXPECT_EQ(call->request.window_label, "main");
  EXPECT_TRUE(call->request.origin.local);
  EXPECT_EQ(call->request.origin.url, "app://localhost/index.html");
  // Every header but the key reaches the command, in order.
  std::vector<std::pair<std::string, std::string>> expected{
      {"Content-Type", "application/json; charset=UTF-8"}, {"x-blob-id", "abc"}, {"Origin", "app://localhost"}};
  EXPECT_EQ(call->request.headers.entries(), expected);
  // Even a lookup by the lower-case name finds nothing, so the key is removed from the headers,
  // not merely missed by case.
  EXPECT_FALSE(call->request.headers.get("x-korvenhale-key"));
}

TEST(IpcRequest, BodyKinds) {
  // An empty JSON body is an empty set of arguments.
  auto empty = parse_ipc_request(post("take_send_links", {{"content-type", "application/json"}}, ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<Json>(empty->request.payload), Json::object());

  // Any other body is raw bytes, exactly as sent, zero bytes included.
  std::string bytes("\x00\x01\xff{}", 5);
  for (const char* type : {"application/octet-stream", "text/plain", ""}) {
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty type means no Content-Type header at all, which must also give raw bytes.
    if (*type) headers.emplace_back("Content-Type", type);
    auto raw = parse_ipc_request(post("blob_cache_write", headers, bytes));
    ASSERT_TRUE(raw) << type;
    ASSERT_TRUE(std::holds_alternative<Bytes>(raw->request.payload)) << type;
    EXPECT_EQ(std::get<Bytes>(raw->request.payload), to_bytes(bytes)) << type;
  }

  // "Application/JSON" is still taken as JSON, which is why the broken body gives a parse error
  // instead of raw bytes.
  auto broken = parse_ipc_request(post("take_send_links", {{"Content-Type", "Application/JSON"}}, "{nope"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "the request body is not valid JSON");
}

TEST(IpcRequest, KeyOriginAndMethodComeFromWhereTheyMust) {
  // No key: the call goes on with an empty key, which the shell refuses.
  auto keyless = parse_ipc_request(post("take_send_links", {{"Content-Type", "application/json"}}, "{}"));
  ASSERT_TRUE(keyless);
  EXPECT_EQ(keyless->key, "");

  // Whatever the page claims in its headers, the origin is the view's address.
  auto request = post("take_send_links", {{"Origin", "app://localhost"}, {"Referer", "app://localhost/"}}, "");
  // Only page_uri changes here, so the test shows that the Origin and Referer headers play no part
  // in the origin.
  request.page_uri = "https://example.com/index.html";
  auto remote = parse_ipc_request(request);
  ASSERT_TRUE(remote);
  EXPECT_FALSE(remote->request.origin.local);
  EXPECT_EQ(remote->request.origin.url, "https://example.com/index.html");

  // A GET is refused even though every other field is valid.
  auto get = post("take_send_links", {}, "");
  get.method = "GET";
  EXPECT_FALSE(parse_ipc_request(get));
}

std::string header(const SchemeResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "<none>";
}

TEST(IpcAnswer, EachKindWithItsTypeAndTheAppOrigin) {
  auto json = answer_response(Answer::of_json(Json::array()));
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.content_type(), "application/json");
  EXPECT_EQ(to_string(json.body), "[]");

  Bytes bytes{0, 1, 2, 255};
  auto raw = answer_response(Answer::of_raw(bytes));
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.content_type(), "application/octet-stream");
  EXPECT_EQ(raw.body, bytes);

  const std::string text =
      "invalid args `paths` for command `update_watched_paths`: command update_watched_paths missing required key "
      "paths";
  auto error = answer_response(Answer::of_error(text));
  // Only a status of 400 or more is required for errors, not one exact code.
  EXPECT_GE(error.status, 400);
  EXPECT_EQ(error.content_type(), "text/plain; charset=utf-8");
  EXPECT_EQ(to_string(error.body), text);

  auto preflight = preflight_response("content-type");
  auto refusal = refusal_response(405, "the bridge takes POST requests only");
  // All five kinds of response, preflight and refusal included, carry the app origin as
  // Access-Control-Allow-Origin and nosniff.
  for (const auto* response : {&json, &raw, &error, &preflight, &refusal}) {
    EXPECT_EQ(header(*response, "Access-Control-Allow-Origin"), "app://localhost");
    EXPECT_EQ(header(*response, "X-Content-Type-Options"), "nosniff");
  }
}

TEST(IpcAnswer, JsonWithBrokenTextIsStillAnswered) {
  // The literal is split after \xff because "\xffb" would be read as one hex escape. The invalid
  // byte comes back as U+FFFD (EF BF BD) instead of failing the answer.
  auto response = answer_response(Answer::of_json(Json(std::string("a\xff" "b"))));
  EXPECT_EQ(to_string(response.body), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(IpcAnswer, PreflightAdmitsTheAskedHeaders) {
  // The requested header list is echoed verbatim, with status 204, an empty body and POST as the
  // only method.
  auto response = preflight_response("content-type,x-korvenhale-key,x-blob-id");
  EXPECT_EQ(response.status, 204);
  EXPECT_TRUE(response.body.empty());
  EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "app://localhost");
  EXPECT_EQ(header(response, "Access-Control-Allow-Methods"), "POST");
  EXPECT_EQ(header(response, "Access-Control-Allow-Headers"), "content-type,x-korvenhale-key,x-blob-id");
}

// The payload goes over as the text of its JSON, in a string literal, for the bridge to
// parse: never as an object literal, in which "__proto__" would set the prototype.
TEST(Scripts, EventsAreHandedOverAsJsonTextInAsciiLiterals) {
  // The JSON text keeps width before height, the order of insertion, and each inner quote is
  // escaped once more for the outer literal.
  EXPECT_EQ(event_script("korvenhale://resize", Json{{"width", 1100}, {"height", 750}}),
            "window.__KORVENHALE__&&window.__KORVENHALE__.__deliver(\"korvenhale://resize\","
            "\"{\\\"width\\\":1100,\\\"height\\\":750}\");");
  EXPECT_EQ(event_script("e", Json::parse(R"({"__proto__":{"polluted":true}})")),
            "window.__KORVENHALE__&&window.__KORVENHALE__.__deliver(\"e\","
            "\"{\\\"__proto__\\\":{\\\"polluted\\\":true}}\");");
  // A null payload is handed over as the text "null", still inside a string literal.
  EXPECT_EQ(event_script("send-link", nullptr),
            "window.__KORVENHALE__&&window.__KORVENHALE__.__deliver(\"send-link\",\"null\");");
  // Nothing in an event or payload can end the literal or the script.
  auto script = event_script("a\"b", Json(std::string("</script>\u2028\"\\ñ")));
  EXPECT_EQ(script,
            "window.__KORVENHALE__&&window.__KORVENHALE__.__deliver(\"a\\\"b\","
            "\"\\\"</script>\\u2028\\\\\\\"\\\\\\\\\\u00f1\\\"\");");
}

TEST(Scripts, BridgeCarriesKeyAndLabelAsLiterals) {
  // The quote in the label is escaped inside its literal. The checks that follow make sure no
  // @KEY@, @LABEL@ or @PAGES@ placeholder survives the substitution.
  auto script = bridge_script("0123abcd", "export-\"7");
  EXPECT_NE(script.find("const KEY = \"0123abcd\";"), std::string::npos);
  EXPECT_NE(script.find("const LABEL = \"export-\\\"7\";"), std::string::npos);
  EXPECT_EQ(script.find("@KEY@"), std::string::npos);
  EXPECT_EQ(script.find("@LABEL@"), std::string::npos);
  // Only documents of the app's own pages get the bridge.
  EXPECT_NE(script.find("document.URL.startsWith(\"app://localhost/\")"), std::string::npos);
  EXPECT_EQ(script.find("@PAGES@"), std::string::npos);
}

}  // namespace
}  // namespace korvenhale::shell::gtk
