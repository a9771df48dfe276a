#include "platform/consent.hpp"

namespace korvenhale::platform {

namespace {
class Unavailable final : public ConsentVerifier {
 public:
  void check_availability(std::function<void(Result<bool>)> done) override { done(false); }
  void request_verification(std::string, std::function<void(Result<bool>)> done) override { done(false); }
};
}  // namespace

std::shared_ptr<ConsentVerifier> make_desktop_consent_verifier() { return std::make_shared<Unavailable>(); }

}  // namespace korvenhale::platform
