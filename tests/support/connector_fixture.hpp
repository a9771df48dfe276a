#pragma once
// A connector serving on a free loopback port of a TestApp, with VaultLock registered as
// the setup step does and a consent verifier that the test answers by hand.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/fatal.hpp"
#include "connector/connector.hpp"
#include "connector/vault_lock.hpp"
#include "platform/consent.hpp"
#include "shell/app.hpp"
#include "test_app.hpp"

namespace korvenhale::testing {

// Records each verification and keeps its callback until the test answers it, from
// whichever thread the test runs on.
class ManualVerifier final : public platform::ConsentVerifier {
 public:
  void check_availability(std::function<void(Result<bool>)> done) override { done(true); }
  void request_verification(std::string message, std::function<void(Result<bool>)> done) override {
    std::lock_guard lock(mutex_);
    prompts_.push_back(std::move(message));
    pending_.push_back(std::move(done));
    changed_.notify_all();
  }

  // Waits until `count` verifications have been asked for since the start.
  bool wait_for_requests(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return prompts_.size() >= count; });
  }
  // Answers the oldest open verification.
  void answer(Result<bool> outcome) {
    std::function<void(Result<bool>)> done;
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty()) fatal("no verification to answer");
      done = std::move(pending_.front());
      pending_.pop_front();
    }
    done(std::move(outcome));
  }
  void answer_all(bool verified) {
    while (pending() > 0) answer(verified);
  }
  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }
  std::vector<std::string> prompts() const {
    std::lock_guard lock(mutex_);
    return prompts_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> prompts_;
  std::deque<std::function<void(Result<bool>)>> pending_;
};

class ConnectorServer {
 public:
  ConnectorServer() {
    app().manage(lock);
    app().manage(std::shared_ptr<platform::ConsentVerifier>(verifier));
    auto acceptor = connector::open_listener(app().runtime().context(), 0);
    if (!acceptor) fatal("cannot listen for the test: " + acceptor.error().text);
    port = acceptor->local_endpoint().port();
    app().spawn(connector::accept_connections(app(), std::move(*acceptor)));
  }
  ~ConnectorServer() {
    // A callback left with the verifier would outlive the run time that its task needs.
    verifier->answer_all(false);
  }

  shell::App& app() { return test_app.app(); }

  TestApp test_app;
  std::shared_ptr<VaultLock> lock = std::make_shared<VaultLock>(true);
  std::shared_ptr<ManualVerifier> verifier = std::make_shared<ManualVerifier>();
  std::uint16_t port = 0;
};

}  // namespace korvenhale::testing
