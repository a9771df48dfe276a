// User-consent verification: the two commands with a fake verifier, the texts of failed
// platform calls, and the polkit backend where no system bus answers.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "biometrics/biometrics.hpp"
#include "platform/consent.hpp"
#include "platform/posix/polkit_consent.hpp"
#include "test_app.hpp"

namespace korvenhale {
namespace {

using namespace std::chrono_literals;
using testing::TestApp;

// Answers availability at once; verifications at once when `answer` is set, otherwise
// only when the test releases them, as a dialog the user has not closed yet.
class FakeVerifier final : public platform::ConsentVerifier {
 public:
  // A verification still open: its message, and the callback that finishes the command once the
  // test calls it.
  struct Pending {
    std::string message;
    std::function<void(Result<bool>)> done;
  };

  // Returned at once by check_availability. It may be a failure, which the command reports as
  // false.
  Result<bool> availability = true;
  // When set, every verification is answered at once with this value. When empty, verifications
  // wait in pending_.
  std::optional<Result<bool>> answer;

  void check_availability(std::function<void(Result<bool>)> done) override { done(availability); }

  // Every message is recorded under the lock. An immediate answer is copied and the lock dropped
  // before done runs, so a callback that calls messages() cannot deadlock on the non-recursive
  // mutex.
  void request_verification(std::string message, std::function<void(Result<bool>)> done) override {
    std::unique_lock lock(mutex_);
    messages_.push_back(message);
    if (answer) {
      auto outcome = *answer;
      lock.unlock();
      done(outcome);
      return;
    }
    pending_.push_back({std::move(message), std::move(done)});
    changed_.notify_all();
  }

  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // Waits at most 20 seconds and returns false on timeout, so a stuck run fails instead of
  // hanging.
  bool wait_for_pending(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return pending_.size() >= count; });
  }
  // Empties the pending list under the lock, so the callbacks can run outside it.
  std::vector<Pending> take_pending() {
    std::lock_guard lock(mutex_);
    return std::exchange(pending_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
  std::vector<Pending> pending_;
};

struct WithFake {
  TestApp t;
  std::shared_ptr<FakeVerifier> fake = std::make_shared<FakeVerifier>();
  // Registers the fake as the app's ConsentVerifier. The shared_ptr stays here so tests can change
  // answer and availability between calls.
  WithFake() { t.app().manage<platform::ConsentVerifier>(fake); }
};

TEST(VerifyBiometrics, UsesTheDefaultPromptOnlyWhenNoneIsGiven) {
  WithFake f;
  f.fake->answer = true;
  // A missing or null prompt gives the default text, while an empty string is passed on as is.
  // Unknown keys are ignored, so five calls give these five messages.
  for (const Json& args : {Json::object(), Json{{"prompt", nullptr}}, Json{{"prompt", ""}},
                           Json{{"prompt", "Confirmar exportación"}}, Json{{"prompt", "x"}, {"other", 1}}}) {
    auto answer = f.t.invoke("main", "verify_biometrics", args);
    ASSERT_EQ(answer.kind, shell::Answer::Kind::json) << args.dump();
    EXPECT_EQ(answer.json, true);
  }
  EXPECT_EQ(f.fake->messages(), (std::vector<std::string>{"Desbloquear Korvenhale", "Desbloquear Korvenhale", "",
                                                          "Confirmar exportación", "x"}));
}

TEST(VerifyBiometrics, APromptOfAnotherTypeIsRefusedBeforeTheVerifierIsAsked) {
  WithFake f;
  f.fake->answer = true;
  auto number = f.t.invoke("main", "verify_biometrics", Json{{"prompt", 5}});
  ASSERT_EQ(number.kind, shell::Answer::Kind::error);
  EXPECT_EQ(number.error,
            "invalid args `prompt` for command `verify_biometrics`: invalid type: integer `5`, expected a string");
  // A bytes payload cannot supply the prompt key. The empty message list below shows that neither
  // refusal reached the verifier.
  auto bytes = f.t.invoke("main", "verify_biometrics", to_bytes("{}"));
  ASSERT_EQ(bytes.kind, shell::Answer::Kind::error);
  EXPECT_EQ(bytes.error,
            "invalid args `prompt` for command `verify_biometrics`: command verify_biometrics expected a value for key "
            "prompt but the IPC call used a bytes payload");
  EXPECT_TRUE(f.fake->messages().empty());
}

TEST(VerifyBiometrics, AnswersTrueFalseOrTheFailureText) {
  WithFake f;
  f.fake->answer = false;
  // A refusal is the JSON value false, not an error. A failure's text passes through unchanged.
  auto refused = f.t.invoke("main", "verify_biometrics");
  ASSERT_EQ(refused.kind, shell::Answer::Kind::json);
  EXPECT_EQ(refused.json, false);

  f.fake->answer = fail("Could not connect: No such file or directory (0x80010001)");
  auto failed = f.t.invoke("main", "verify_biometrics");
  ASSERT_EQ(failed.kind, shell::Answer::Kind::error);
  EXPECT_EQ(failed.error, "Could not connect: No such file or directory (0x80010001)");
}

// More verifications wait at once than the run time has threads; if a waiting one held its
// worker, the later ones would never reach the verifier.
TEST(VerifyBiometrics, PendingVerificationsHoldNoWorkerAndEachGetsItsOwnAnswer) {
  WithFake f;
  // At least 3 × 4 + 8 = 20 calls; with 8 hardware threads, 32.
  const std::size_t count = 3 * std::max(4u, std::thread::hardware_concurrency()) + 8;
  std::vector<std::future<shell::Answer>> calls;
  for (std::size_t i = 0; i < count; ++i) {
    calls.push_back(f.t.invoke_async("main", "verify_biometrics", Json{{"prompt", std::to_string(i)}}));
  }
  // All of them can be pending together only if none holds a worker while it waits.
  ASSERT_TRUE(f.fake->wait_for_pending(count));

  // This command must still find a worker while every verification waits.
  auto available = f.t.invoke("main", "check_biometrics_available");
  EXPECT_EQ(available.json, true);

  // Released in reverse order of arrival, from this thread, as a dialog's callback would.
  auto pending = f.fake->take_pending();
  // Index modulo 3 picks true, false, or a failure carrying the index. Releasing the calls in
  // reverse shows each answer reaches its own call, not the next one in line.
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    int i = std::stoi(it->message);
    if (i % 3 == 0) it->done(true);
    else if (i % 3 == 1) it->done(false);
    else it->done(fail("failure " + it->message));
  }
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_EQ(calls[i].wait_for(20s), std::future_status::ready);
    auto answer = calls[i].get();
    if (i % 3 == 2) {
      ASSERT_EQ(answer.kind, shell::Answer::Kind::error);
      EXPECT_EQ(answer.error, "failure " + std::to_string(i));
    } else {
      ASSERT_EQ(answer.kind, shell::Answer::Kind::json);
      EXPECT_EQ(answer.json, i % 3 == 0);
    }
  }
}

TEST(CheckBiometricsAvailable, IsTrueOnlyWhenTheVerifierSaysSo) {
  WithFake f;
  const std::vector<std::pair<Result<bool>, bool>> cases = {
      {true, true}, {false, false}, {fail("Action is not registered (0x80030000)"), false}};
  // A failed availability check answers false, not an error.
  for (const auto& [availability, expected] : cases) {
    f.fake->availability = availability;
    auto answer = f.t.invoke("main", "check_biometrics_available");
    ASSERT_EQ(answer.kind, shell::Answer::Kind::json);
    EXPECT_EQ(answer.json, expected);
  }
}

TEST(ConsentErrorText, DescriptionBlankAndCodeOrTheCodeAlone) {
  struct Case {
    std::string description;
    std::uint32_t code;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Access denied", 0x80070005, "Access denied (0x80070005)"},
      {"Access denied. \r\n\t\v\f ", 0x80070005, "Access denied. (0x80070005)"},
      {"  leading kept", 0xA, "  leading kept (0x0000000A)"},
      {"", 0x8000FFFF, "0x8000FFFF"},
      {" \r\n", 0xabcdef01, "0xABCDEF01"},
  };
  // Trailing whitespace (space, CR, LF, tab, VT, FF) is trimmed and leading space is kept. The
  // code is "0x" plus eight uppercase hex digits, so 0xA becomes 0x0000000A. A blank description
  // leaves the code alone.
  for (const auto& c : cases) EXPECT_EQ(platform::consent_error_text(c.description, c.code), c.expected);
}

TEST(PolkitErrorText, CodesComeFromTheErrorsDomainAndCode) {
  struct Case {
    GError* error;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Could not connect: No such file or directory\n"),
       "Could not connect: No such file or directory (0x80010001)"},
      {g_dbus_error_new_for_dbus_error("org.freedesktop.PolicyKit1.Error.Failed", "Action x is not registered"),
       "Action x is not registered (0x80030000)"},
      {g_dbus_error_new_for_dbus_error("org.freedesktop.PolicyKit1.Error.NotAuthorized", "Only trusted callers"),
       "Only trusted callers (0x80030003)"},
      {g_dbus_error_new_for_dbus_error("org.freedesktop.PolicyKit1.Error.Novel", "new"), "new (0x8003FFFF)"},
      {g_dbus_error_new_for_dbus_error("org.freedesktop.DBus.Error.ServiceUnknown", "no polkit"),
       "no polkit (0x80020002)"},
      {g_dbus_error_new_for_dbus_error("com.example.Unheard", "odd"), "odd (0x80010024)"},
      {g_error_new_literal(G_FILE_ERROR, G_FILE_ERROR_NOENT, ""), "0x87FF0004"},
  };
  // The code comes from the error's domain and code, with unknown names falling back as shown. A
  // trailing newline in the message is trimmed. Each GError is freed after use.
  for (const auto& c : cases) {
    EXPECT_EQ(platform::polkit::error_text(c.error), c.expected);
    g_error_free(c.error);
  }
}

// Where no system bus runs, as on this machine: nothing can be verified, and a request
// says why instead of hanging.
TEST(PolkitVerifier, WithoutASystemBusIsUnavailableAndVerifyingFails) {
  TestApp t;
  // Points the polkit verifier at a bus address that cannot exist, so it fails to connect.
  t.app().manage(platform::polkit::make_verifier({"unix:path=/nonexistent/korvenhale/bus"}));
  auto available = t.invoke("main", "check_biometrics_available");
  ASSERT_EQ(available.kind, shell::Answer::Kind::json);
  EXPECT_EQ(available.json, false);
  // Availability is plain false, while verifying reports the connection failure with its mapped
  // code.
  auto verified = t.invoke("main", "verify_biometrics");
  ASSERT_EQ(verified.kind, shell::Answer::Kind::error);
  EXPECT_EQ(verified.error, "Could not connect: No such file or directory (0x80010001)");
}

}  // namespace
}  // namespace korvenhale
