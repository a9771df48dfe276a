#include "biometrics/biometrics.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shell/app.hpp"

namespace korvenhale::biometrics {

namespace asio = boost::asio;

std::shared_ptr<platform::ConsentVerifier> verifier(shell::App& app) {
  if (auto injected = app.state<platform::ConsentVerifier>()) return injected;
  app.manage(platform::make_desktop_consent_verifier());
  return app.state<platform::ConsentVerifier>();
}

namespace {
// Suspends the calling task until the verifier calls back; no thread waits meanwhile.
// Not a coroutine itself: callers build the operation in a statement of its own and then
// co_await it, because g++ 12 destroys some temporaries of a co_await full-expression
// twice (a lambda's captures, a by-value argument).
template <class Start>
asio::awaitable<Result<bool>> await_consent(Start start) {
  auto initiation = [start = std::move(start)](auto handler) mutable {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    start([shared](Result<bool> outcome) {
      auto executor = asio::get_associated_executor(*shared);
      asio::post(executor, [shared, outcome = std::move(outcome)]() mutable { (*shared)(std::move(outcome)); });
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Result<bool>)>(std::move(initiation),
                                                                                  asio::use_awaitable);
}
}  // namespace

asio::awaitable<bool> check_biometrics_available(shell::App& app) {
  auto consent = verifier(app);
  auto operation = await_consent([consent](auto done) { consent->check_availability(std::move(done)); });
  auto outcome = co_await std::move(operation);
  co_return outcome && *outcome;
}

asio::awaitable<Result<bool>> verify(shell::App& app, std::string prompt) {
  auto consent = verifier(app);
  auto operation = await_consent([consent, prompt = std::move(prompt)](auto done) mutable {
    consent->request_verification(std::move(prompt), std::move(done));
  });
  auto outcome = co_await std::move(operation);
  co_return outcome;
}

}  // namespace korvenhale::biometrics
