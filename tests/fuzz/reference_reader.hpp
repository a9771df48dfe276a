#pragma once
// The request reader as it was first written: nlohmann's SAX parser, building every value
// it meets. It is slow, but its answers are nlohmann's own, so the fuzz target holds the
// connector's scanning reader to them: the same requests read, the same texts refused.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/incoming.hpp"

namespace korvenhale::connector::reference {

namespace detail {

using nlohmann::json;

// Builds the `id` value from parser events, refusing nesting deeper than kMaxIdDepth.
class IdBuilder {
 public:
  void scalar(json value) { place(std::move(value)); }
  void key(std::string name) { key_ = std::move(name); }
  bool open(json container) {
    if (open_.size() >= kMaxIdDepth) return false;
    open_.push_back(place(std::move(container)));
    return true;
  }
  // True when the outermost container has just closed.
  bool close() {
    open_.pop_back();
    return open_.empty();
  }
  json take() { return std::move(root_); }

 private:
  // The containers on the stack are only ever appended to while they are on top, so the
  // pointers to them stay valid.
  json* place(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    json& member = parent[key_];  // a repeated key keeps its last value
    member = std::move(value);
    return &member;
  }

  json root_;
  std::vector<json*> open_;
  std::string key_;
};

// A SAX handler for nlohmann's parser. `depth_` counts the containers open around the
// next event: 1 means a member of the top-level object or an element of the top array.
class IncomingReader {
 public:
  std::optional<Incoming> result() {
    if (!done_) return std::nullopt;
    return Incoming{std::move(type_), std::move(id_)};
  }

  bool null() { return value(json(nullptr)); }
  bool boolean(bool v) { return value(json(v)); }
  bool number_integer(json::number_integer_t v) { return value(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return value(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return value(json(v)); }
  bool string(std::string& v) {
    if (depth_ == 1 && slot() == Slot::type) {
      if (!next_slot_ok()) return false;
      type_ = std::move(v);
      have_type_ = true;
      return true;
    }
    return value(json(std::move(v)));
  }
  bool binary(json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(json::object(), Form::object); }
  bool start_array(std::size_t) { return open(json::array(), Form::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    if (depth_ == 1) {
      if (name == "type") {
        if (seen_type_key_) return false;
        seen_type_key_ = true;
        member_ = Slot::type;
      } else if (name == "id") {
        if (seen_id_key_) return false;
        seen_id_key_ = true;
        member_ = Slot::id;
      } else {
        member_ = Slot::ignored;
      }
      return true;
    }
    if (in_id_) id_builder_.key(std::move(name));
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Form { none, object, array };
  enum class Slot { type, id, ignored, too_many };

  // What the value at depth 1 that is about to start stands for.
  Slot slot() const {
    if (form_ == Form::object) return member_;
    switch (elements_) {
      case 0: return Slot::type;
      case 1: return Slot::id;
      default: return Slot::too_many;
    }
  }
  // Counts an element of the top array; false when there are more than two.
  bool next_slot_ok() {
    if (form_ == Form::array) {
      if (elements_ >= 2) return false;
      ++elements_;
    }
    return true;
  }

  bool value(json v) {
    if (depth_ == 0) return false;  // the request is a bare scalar
    if (depth_ == 1) {
      Slot s = slot();
      if (!next_slot_ok()) return false;
      switch (s) {
        case Slot::type: return false;  // `type` that is not a string
        case Slot::id: id_ = std::move(v); return true;
        case Slot::ignored: return true;
        case Slot::too_many: return false;
      }
    }
    if (in_id_) id_builder_.scalar(std::move(v));
    return true;
  }

  bool open(json container, Form form) {
    if (depth_ == 0) {
      form_ = form;
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      Slot s = slot();
      if (!next_slot_ok()) return false;
      if (s == Slot::type || s == Slot::too_many) return false;
      in_id_ = s == Slot::id;
    }
    ++depth_;
    if (in_id_) return id_builder_.open(std::move(container));
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 0) {
      bool complete = form_ == Form::object ? have_type_ : elements_ == 2;
      done_ = complete;
      return complete;
    }
    if (in_id_ && id_builder_.close()) {
      id_ = id_builder_.take();
      in_id_ = false;
    }
    return true;
  }

  Form form_ = Form::none;
  std::size_t depth_ = 0;
  Slot member_ = Slot::ignored;
  std::size_t elements_ = 0;
  bool seen_type_key_ = false;
  bool seen_id_key_ = false;
  bool have_type_ = false;
  bool in_id_ = false;
  bool done_ = false;
  std::string type_;
  json id_;
  IdBuilder id_builder_;
};

}  // namespace detail

inline std::optional<Incoming> read_incoming_reference(std::string_view text) {
  // nlohmann skips a byte-order mark at the start; a request may begin with white space only.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // nlohmann's parser stops at a NUL byte as at the end of the text. A NUL cannot stand in
  // valid JSON (raw inside a string it is a control character), so any NUL, wherever it
  // stands, makes the request invalid; past the value that is the only case nlohmann
  // would otherwise read.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  detail::IncomingReader reader;
  // Strict: anything but white space after the value makes the text invalid.
  using nlohmann::json;
  if (!json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true, false)) {
    return std::nullopt;
  }
  return reader.result();
}

}  // namespace korvenhale::connector::reference
