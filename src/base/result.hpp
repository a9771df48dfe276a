#pragma once
// One result type for the whole program: a value or the exact error text that the
// front end, the extension or the standard-error line will see.
#include <expected>
#include <string>
#include <utility>

namespace korvenhale {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

inline Status ok() { return {}; }

}  // namespace korvenhale
