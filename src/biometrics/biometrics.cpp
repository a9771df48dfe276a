#include "biometrics/biometrics.hpp"

namespace korvenhale::biometrics {

boost::asio::awaitable<bool> check_biometrics_available(shell::App&) { co_return false; }

boost::asio::awaitable<Result<bool>> verify(shell::App&, std::string) {
  co_return fail("user verification is not available");
}

}  // namespace korvenhale::biometrics
