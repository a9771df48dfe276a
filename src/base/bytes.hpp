#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvenhale {

using Bytes = std::vector<std::uint8_t>;

inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string to_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Read-only bytes handed on without a copy: a view and whatever keeps it alive (the vector
// it was made from, a mapping of a file), shared by every copy of this value. Large answers
// travel this way from where they are read to where the page gets them.
class SharedBytes {
 public:
  SharedBytes() = default;
  // Takes the vector itself; its bytes stay where they are.
  SharedBytes(Bytes bytes) {  // NOLINT: a vector is the common case, converted silently
    auto held = std::make_shared<const Bytes>(std::move(bytes));
    view_ = std::span<const std::uint8_t>(held->data(), held->size());
    owner_ = std::move(held);
  }
  SharedBytes(std::span<const std::uint8_t> view, std::shared_ptr<const void> owner)
      : view_(view), owner_(std::move(owner)) {}

  const std::uint8_t* data() const { return view_.data(); }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  std::span<const std::uint8_t> span() const { return view_; }
  auto begin() const { return view_.begin(); }
  auto end() const { return view_.end(); }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) { return std::ranges::equal(a.view_, b.view_); }

 private:
  std::span<const std::uint8_t> view_;
  std::shared_ptr<const void> owner_;
};

inline std::string to_string(const SharedBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace korvenhale
