#include "ephemeral/ephemeral_files.hpp"

namespace korvenhale {

namespace {
constexpr const char* kNotYet = "ephemeral files are not available yet";
}

Result<std::string> create_ephemeral_file(EphemeralFiles&, const Bytes&, const std::optional<std::string>&) {
  return fail(kNotYet);
}
Status destroy_ephemeral_file(EphemeralFiles&, const std::string&) { return fail(kNotYet); }
Result<std::string> check_registered(EphemeralFiles&, const std::string&) {
  return fail("file was not created by Korvenhale");
}
Status destroy_file(EphemeralFiles&, const std::string&) { return fail(kNotYet); }
void destroy_all(EphemeralFiles&) {}
Status shred_ephemeral(const platform::Path&) { return fail(kNotYet); }
Status shred_and_delete(const platform::Path&) { return fail(kNotYet); }

}  // namespace korvenhale
