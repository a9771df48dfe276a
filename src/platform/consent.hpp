#pragma once
// The desktop's user-consent verifier: asks the person at the keyboard to prove they are
// the signed-in user. Answers arrive through callbacks, possibly on another thread; a
// pending verification blocks no thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace korvenhale::platform {

class ConsentVerifier {
 public:
  virtual ~ConsentVerifier() = default;
  // True only when a verification can be made at all; an error text when the check fails.
  virtual void check_availability(std::function<void(Result<bool>)> done) = 0;
  // True when verified; false when not verified (cancelled, no device, too many attempts,
  // busy); an error text when the platform call fails.
  virtual void request_verification(std::string message, std::function<void(Result<bool>)> done) = 0;
};

// The verifier of this desktop.
std::shared_ptr<ConsentVerifier> make_desktop_consent_verifier();

// The text of a failed platform call: the description with its trailing white space
// removed, a blank and the code in parentheses as "0x" and eight upper-case hexadecimal
// digits; the code alone when there is no description.
std::string consent_error_text(std::string_view description, std::uint32_t code);

}  // namespace korvenhale::platform
