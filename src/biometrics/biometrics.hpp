#pragma once
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "platform/consent.hpp"

namespace korvenhale::shell {
class App;
}

namespace korvenhale::biometrics {

inline constexpr const char* kDefaultPrompt = "Desbloquear Korvenhale";

// The verifier in use: one registered with the app's managed state (tests put a fake
// there before the first call), else the desktop's own.
std::shared_ptr<platform::ConsentVerifier> verifier(shell::App& app);

// True only when the user can be verified on this system; every failure is false.
boost::asio::awaitable<bool> check_biometrics_available(shell::App& app);

// Asks the user to verify with `prompt`: true, false (cancelled, no device, ...) or the
// error text of a failed platform call. Never blocks a worker thread while it waits.
boost::asio::awaitable<Result<bool>> verify(shell::App& app, std::string prompt);

}  // namespace korvenhale::biometrics
