#pragma once
// One call of the front end through the bridge, and its one answer.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"

namespace korvenhale::shell {

class App;
class Window;

// Request headers; names compare without regard to ASCII case. Order is kept, so
// "the first" of a repeated header is well defined.
class Headers {
 public:
  void add(std::string name, std::string value);
  // The first value whose name matches, or nothing.
  std::optional<std::string> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Where the calling page came from: the shell's own asset protocol, or anything else.
struct Origin {
  bool local = true;
  std::string url;  // the page's address
};

// The payload is either a JSON value of named arguments or a raw byte body.
using Payload = std::variant<Json, Bytes>;

struct InvokeRequest {
  std::string command;
  Payload payload = Json::object();
  Headers headers;
  std::string window_label;  // the window that holds the calling web view
  Origin origin;
};

// One answer of a call; exactly one of the three.
struct Answer {
  enum class Kind { json, raw, error };
  Kind kind = Kind::json;
  Json json;          // kind json
  SharedBytes raw;    // kind raw
  std::string error;  // kind error: the text the page's promise rejects with

  static Answer of_json(Json value) { return Answer{Kind::json, std::move(value), {}, {}}; }
  static Answer of_raw(SharedBytes bytes) { return Answer{Kind::raw, nullptr, std::move(bytes), {}}; }
  static Answer of_error(std::string text) { return Answer{Kind::error, nullptr, {}, std::move(text)}; }
};

// Delivers one answer to the calling page. Move-only; answering consumes it. A responder
// dropped without an answer answers nothing (the page's promise stays pending), which
// only happens when the process ends.
class Responder {
 public:
  using Sink = std::function<void(Answer)>;
  Responder() = default;
  explicit Responder(Sink sink) : sink_(std::make_shared<Sink>(std::move(sink))) {}

  void respond(Answer answer);
  void json(Json value) { respond(Answer::of_json(std::move(value))); }
  void raw(SharedBytes bytes) { respond(Answer::of_raw(std::move(bytes))); }
  void error(std::string text) { respond(Answer::of_error(std::move(text))); }
  bool answered() const { return !sink_; }

 private:
  std::shared_ptr<Sink> sink_;
};

// What the dispatcher is handed for one call.
struct Invoke {
  App* app = nullptr;
  InvokeRequest request;
  Responder responder;
};

// The program's command dispatcher: true when it took the call (answered now or later by
// a task), false for a name it does not know.
using InvokeHandler = std::function<bool(Invoke&)>;

}  // namespace korvenhale::shell
