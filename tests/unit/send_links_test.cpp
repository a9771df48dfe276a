// Send links: the filter, the queue behind take_send_links, the deep-link intake and what
// a second launch does, on the program's own setup step.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/context.hpp"
#include "send_links/send_links.hpp"
#include "app/setup_step.hpp"
#include "tray/tray.hpp"
#include "shell/deep_link.hpp"
#include "shell/single_instance.hpp"
#include "temp_dir.hpp"
#include "test_app.hpp"

namespace korvenhale {
namespace {

using testing::TestApp;
using testing::TestAppOptions;
using Strings = std::vector<std::string>;

// The window operations one raise of the main window records, in this order; tests compare what
// was recorded after a mark against this list or against repeats of it.
const Strings kRaise = {"unminimize", "show", "set_focus"};

// The setup step needs a per-user data folder and a connector port; both are set once,
// before any thread of a test exists.
class Environment final : public ::testing::Environment {
 public:
  // gtest runs a global environment's SetUp once, before the first test. Passing 1 to setenv
  // overwrites any value inherited from the shell, so the setup step always finds its data folder
  // inside this test's own temporary directory.
  void SetUp() override {
    dir_ = std::make_unique<testing::TempDir>();
    ::setenv("XDG_DATA_HOME", dir_->path().c_str(), 1);
    ::setenv("KORVENHALE_CONNECTOR_PORT", "0", 1);
  }
  // Ends the TempDir's lifetime after the last test. The environment variables still name its
  // path, but no test runs after this point.
  void TearDown() override { dir_.reset(); }

 private:
  // Owned here so the data folder outlives every test in the run.
  std::unique_ptr<testing::TempDir> dir_;
};
// AddGlobalTestEnvironment takes ownership of the Environment. The constant exists only so that
// registration happens during static initialisation, before the tests start.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// The program's deep-link plugin and setup step around a launch with `args`.
TestAppOptions program(Strings args, bool main_window = true) {
  // Every test of the program goes through these options, so each launch gets the same identifier,
  // deep-link settings and setup step, and differs only in its arguments and in whether a main
  // window exists.
  TestAppOptions options;
  options.args = std::move(args);
  options.context.config.identifier = kIdentifier;
  // The deep-link plugin reads its scheme list from this entry; DeepLinkSettings below parses the
  // same value.
  options.context.config.plugins["deep-link"] = deep_link_settings();
  options.plugins.push_back(std::make_unique<shell::DeepLinkPlugin>());
  // The program's setup step runs as part of building the TestApp, so its queueing, emitting and
  // raising are already recorded when the constructor returns.
  options.setup = setup;
  // With false, no "main" window exists; operations() and send_link_events() must not be used
  // then.
  options.create_main_window = main_window;
  return options;
}

// Returns a copy of the recorded operation names of the headless "main" window, in the order they
// happened.
Strings operations(TestApp& t) { return t.backend().window("main")->operations; }

// Keeps only what was recorded after `mark`, which a test takes as operations(t).size() before
// acting. Example: setup records "show", "set_focus", so mark is 2; a later raise adds three
// entries, and the slice holds just those three.
Strings operations_since(TestApp& t, std::size_t mark) {
  auto all = operations(t);
  return Strings(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
}

// Counts the "send-link" events delivered to the main page. Each must carry a null payload: the
// page learns only that links are waiting and has to fetch them with take_send_links.
int send_link_events(TestApp& t) {
  int count = 0;
  auto record = t.backend().window("main");
  for (const auto& e : record->events) {
    if (e.event == "send-link") {
      EXPECT_TRUE(e.payload.is_null());
      ++count;
    }
  }
  return count;
}

Json take(TestApp& t) {
  // Calls the command from the main page, as the front end would; any answer other than JSON fails
  // the test and shows the error text.
  auto answer = t.invoke("main", "take_send_links");
  EXPECT_EQ(answer.kind, shell::Answer::Kind::json) << answer.error;
  return answer.json;
}

void second_launch(TestApp& t, const Strings& args) {
  // Runs the second-instance handler on the loop thread with the handed arguments and a working
  // directory, as the single-instance handover does, without any real second process.
  t.on_main([&] { on_second_instance(t.app(), shell::HandOver{args, "/somewhere"}); });
}

// Concatenates `sequence` `times` times; repeated(kRaise, 2) has six entries.
Strings repeated(const Strings& sequence, int times) {
  Strings out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), sequence.begin(), sequence.end());
  return out;
}

TEST(SendLinkFilter, PrefixWithoutCaseAndLengthFrom18To512Bytes) {
  const std::string prefix = "korvenhale://send/";
  struct Case {
    std::string text;
    bool send_link;
  };
  for (const auto& c : std::vector<Case>{
           {prefix, true},
           {prefix + "abc#key", true},
           {"KORVENHALE://SEND/abc", true},
           {"KorvenHale://Send/x", true},
           {prefix + std::string(512 - 18, 'a'), true},
           {prefix + std::string(513 - 18, 'a'), false},
           {"korvenhale://send", false},
           {"korvenhale://sendx/abc", false},
           {"korvenhale://share/abc", false},
           {"korvenhale:send/abc", false},
           {"https://send/abc", false},
           {" korvenhale://send/abc", false},
           {"", false},
       }) {
    // Only the first 40 characters are printed, because the long cases would flood the output; the
    // size is shown instead.
    EXPECT_EQ(is_send_link(c.text), c.send_link) << c.text.substr(0, 40) << " (" << c.text.size() << " bytes)";
  }
}

// Each of six second launches queues one link. The queue holds four and drops the oldest, so links
// 1 and 2 are gone. Every queued link still emits its own event, giving six. One take empties the
// queue, so the second take returns an empty array.
TEST(SendLinkQueue, SixLinksInARowKeepTheLastFourAndTakingEmptiesIt) {
  TestApp t(program({"korvenhale"}));
  for (int i = 1; i <= 6; ++i) second_launch(t, {"korvenhale", "korvenhale://send/" + std::to_string(i)});
  EXPECT_EQ(take(t), Json::array({"korvenhale://send/3", "korvenhale://send/4", "korvenhale://send/5",
                                  "korvenhale://send/6"}));
  EXPECT_EQ(take(t), Json::array());
  EXPECT_EQ(send_link_events(t), 6);
}

// A link is found only when there is exactly one argument after the program name. That argument is
// trimmed, and its scheme is compared without case against the listed schemes. The result has a
// lowercased scheme but otherwise keeps the argument. Any URL of the scheme counts,
// "korvenhale:foo" included. A space inside makes it no URL, and a third argument rejects the
// launch whatever the order.
TEST(DeepLinkRule, ExactlyOneArgumentThatIsAUrlOfAListedScheme) {
  const Strings schemes = {"korvenhale"};
  struct Case {
    Strings args;
    std::optional<std::string> link;
  };
  for (const auto& c : std::vector<Case>{
           {{"korvenhale", "korvenhale://send/a"}, "korvenhale://send/a"},
           {{"korvenhale", "KORVENHALE://send/a"}, "korvenhale://send/a"},
           {{"korvenhale", " korvenhale://send/a\n"}, "korvenhale://send/a"},
           {{"korvenhale", "korvenhale:foo"}, "korvenhale:foo"},
           {{"korvenhale"}, std::nullopt},
           {{}, std::nullopt},
           {{"korvenhale", "korvenhale://send/a", "--minimized"}, std::nullopt},
           {{"korvenhale", "--minimized", "korvenhale://send/a"}, std::nullopt},
           {{"korvenhale", "korvenhale://se nd/a"}, std::nullopt},
           {{"korvenhale", "send/a"}, std::nullopt},
           {{"korvenhale", "https://send/a"}, std::nullopt},
           {{"korvenhale", "korvenhalex://send/a"}, std::nullopt},
       }) {
    std::string shown;
    // Brackets each argument so that leading or trailing whitespace shows in a failure message.
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(shell::DeepLinkPlugin::link_from(c.args, schemes), c.link) << shown;
  }
}

// Accepted shape: an object whose "desktop" object holds a "schemes" array of strings, lowercased
// on reading. A null value is not an error: it yields an empty scheme list. Every other shape
// makes from_json fail.
TEST(DeepLinkSettings, ReadsTheSchemeListAndRefusesOtherShapes) {
  auto settings = shell::DeepLinkSettings::from_json(deep_link_settings());
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->schemes, Strings{"korvenhale"});
  auto upper = shell::DeepLinkSettings::from_json(Json::parse(R"({"desktop":{"schemes":["KorvenHale"]}})"));
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->schemes, Strings{"korvenhale"});
  EXPECT_TRUE(shell::DeepLinkSettings::from_json(nullptr)->schemes.empty());
  for (const char* bad : {R"([])", R"({"desktop":[]})", R"({"desktop":{"schemes":"korvenhale"}})",
                          R"({"desktop":{"schemes":[1]}})"}) {
    EXPECT_FALSE(shell::DeepLinkSettings::from_json(Json::parse(bad))) << bad;
  }
}

// Listens to the deep-link event while the plugins are initialised.
class EarlyListener final : public shell::Plugin {
 public:
  explicit EarlyListener(int* heard) : heard_(heard) {}
  std::string_view name() const override { return "early-listener"; }
  Status initialize(shell::App& app, const Json&) override {
    // The lambda copies the counter pointer, so the callback does not refer to the plugin object
    // itself.
    app.listen(shell::kDeepLinkEvent, [heard = heard_](const Json&) { ++*heard; });
    return ok();
  }

 private:
  // Counter owned by the test, incremented once per deep-link event heard.
  int* heard_;
};

// EarlyListener is registered before the deep-link plugin, so its listener is already in place
// while that plugin initialises. The launch link is nonetheless stored without being emitted.
// Later handed arguments emit only when they carry a link; ignored arguments neither emit nor
// replace current_links.
TEST(DeepLinkFacility, KeepsTheLaunchLinkWithoutEmittingAndEmitsForHandedArguments) {
  int heard_at_start = 0;
  TestAppOptions options;
  options.args = {"korvenhale", "KORVENHALE://send/first"};
  options.context.config.plugins["deep-link"] = deep_link_settings();
  options.plugins.push_back(std::make_unique<EarlyListener>(&heard_at_start));
  options.plugins.push_back(std::make_unique<shell::DeepLinkPlugin>());
  TestApp t(std::move(options));
  // Looks up the registered plugin instance by type.
  auto* facility = t.app().plugin<shell::DeepLinkPlugin>();
  EXPECT_EQ(facility->current_links(), Strings{"korvenhale://send/first"});

  std::vector<Json> heard;
  // Added after initialisation, so this listener sees only the emits that follow.
  t.app().listen(shell::kDeepLinkEvent, [&](const Json& payload) { heard.push_back(payload); });
  t.on_main([&] {
    facility->handle_args(t.app(), {"korvenhale", "korvenhale://send/second"});
    // Native listeners have run by the time the emit returns.
    EXPECT_EQ(heard.size(), 1u);
    // Neither this call nor the next carries a link of a listed scheme, so neither emits nor
    // changes current_links.
    facility->handle_args(t.app(), {"korvenhale", "https://example.com/"});
    facility->handle_args(t.app(), {"korvenhale"});
  });
  EXPECT_EQ(heard_at_start, 1);  // only the handed-over link, never the launch's own
  EXPECT_EQ(heard, std::vector<Json>{Json::array({"korvenhale://send/second"})});
  EXPECT_EQ(facility->current_links(), Strings{"korvenhale://send/second"});
}

// Any element that is not a URL string makes on_deep_link drop the whole payload, including the
// valid link beside it; a non-array payload is dropped too. By contrast, a URL that parses but is
// not a send link drops out alone, as the last case shows.
TEST(DeepLinkIntake, IgnoresAPayloadThatIsNotAnArrayOfUrlTexts) {
  TestApp t(program({"korvenhale"}));
  for (const char* payload : {R"(null)", R"("korvenhale://send/a")", R"({"url":"korvenhale://send/a"})",
                              R"(["korvenhale://send/a", 7])", R"(["korvenhale://send/a", null])",
                              R"(["korvenhale://send/a", "not a url"])", R"(["korvenhale://send/a", ["x"]])"}) {
    t.on_main([&] { on_deep_link(t.app(), Json::parse(payload)); });
    EXPECT_EQ(take(t), Json::array()) << payload;
  }
  EXPECT_EQ(send_link_events(t), 0);
  // A URL that is no send link only drops out itself.
  t.on_main([&] { on_deep_link(t.app(), Json::array({"https://example.com/", "KORVENHALE://send/AbC"})); });
  // Only the scheme is lowercased; the path keeps its case.
  EXPECT_EQ(take(t), Json::array({"korvenhale://send/AbC"}));
  // One event for the whole batch, not one per URL in it.
  EXPECT_EQ(send_link_events(t), 1);
}

// A plain second launch raises the main window once and queues nothing.
TEST(SecondLaunch, WithoutArgumentsRaisesMainAndQueuesNothing) {
  TestApp t(program({"korvenhale"}));
  auto mark = operations(t).size();
  second_launch(t, {"korvenhale"});
  EXPECT_EQ(operations_since(t, mark), kRaise);
  EXPECT_EQ(take(t), Json::array());
  EXPECT_EQ(send_link_events(t), 0);
}

// The window is raised twice: once because a link was queued (queue_send_links raises, as
// RaiseOrders shows) and once for the second launch itself.
TEST(SecondLaunch, WithASendLinkQueuesItEmitsAndRaisesMainTwice) {
  TestApp t(program({"korvenhale"}));
  int native = 0;
  // The "send-link" emit reaches native listeners as well as pages, also with a null payload.
  t.app().listen("send-link", [&](const Json& payload) {
    EXPECT_TRUE(payload.is_null());
    ++native;
  });
  auto mark = operations(t).size();
  // The first argument is only the program path; just the argument count and the second argument
  // decide.
  second_launch(t, {"/usr/bin/korvenhale", "KORVENHALE://SEND/AbC"});
  EXPECT_EQ(operations_since(t, mark), repeated(kRaise, 2));
  EXPECT_EQ(send_link_events(t), 1);
  EXPECT_EQ(native, 1);
  // Scheme lowercased, the rest kept exactly: "SEND" stays upper case here.
  EXPECT_EQ(take(t), Json::array({"korvenhale://SEND/AbC"}));
}

// When the handover carries startup ids, "present_for_launch" follows the two raises, and the
// window records those ids exactly once.
TEST(SecondLaunch, WithStartUpIdsMainComesUpForThatLaunchAfterTheRaises) {
  TestApp t(program({"korvenhale"}));
  auto mark = operations(t).size();
  const shell::StartupIds ids{"launcher-1-host-korvenhale-0_TIME99", "token-1"};
  t.on_main([&] {
    on_second_instance(t.app(), shell::HandOver{{"korvenhale", "korvenhale://send/abc"}, "/", ids});
  });
  auto expected = repeated(kRaise, 2);
  expected.push_back("present_for_launch");
  EXPECT_EQ(operations_since(t, mark), expected);
  EXPECT_EQ(t.backend().window("main")->launches, std::vector<shell::StartupIds>{ids});
}

TEST(SecondLaunch, ALinkThatIsNotTakenStillRaisesMainOnce) {
  // 18 + 495 = 513 bytes, one over the filter's limit.
  const std::string too_long = "korvenhale://send/" + std::string(513 - 18, 'a');
  // Four launches that queue nothing: an extra argument, a link one byte too long, another path on
  // the scheme, and another scheme. Each still raises once, exactly like a launch without
  // arguments.
  for (const auto& args : std::vector<Strings>{{"korvenhale", "korvenhale://send/abc", "--extra"},
                                               {"korvenhale", too_long},
                                               {"korvenhale", "korvenhale://open/abc"},
                                               {"korvenhale", "https://example.com/send/abc"}}) {
    TestApp t(program({"korvenhale"}));
    auto mark = operations(t).size();
    second_launch(t, args);
    // Prints the second argument, cut to 40 characters because of the long case.
    EXPECT_EQ(operations_since(t, mark), kRaise) << args[1].substr(0, 40);
    EXPECT_EQ(take(t), Json::array());
    EXPECT_EQ(send_link_events(t), 0);
  }
}

TEST(SecondLaunch, WithoutAMainWindowOnlyQueues) {
  // With no main window there is nothing to raise, so only the queue can be checked.
  TestApp t(program({"korvenhale"}, false));
  second_launch(t, {"korvenhale", "korvenhale://send/x"});
  // The command is called with the label "other", since no "main" exists in this test.
  auto answer = t.invoke("other", "take_send_links");
  EXPECT_EQ(answer.json, Json::array({"korvenhale://send/x"}));
}

TEST(SetupLinks, AFirstLaunchLinkIsQueuedEmittedAndRaisesMainBeforeSetupShowsIt) {
  // A link on the first launch goes through the same queue as a handed one: it is queued, emitted
  // and raises the main window before setup shows it.
  TestApp t(program({"korvenhale", "KORVENHALE://send/first"}));
  EXPECT_EQ(send_link_events(t), 1);
  // Step 9 raises (unminimize, show, focus); step 12 shows and focuses.
  EXPECT_EQ(operations(t), (Strings{"unminimize", "show", "set_focus", "show", "set_focus"}));
  EXPECT_EQ(take(t), Json::array({"korvenhale://send/first"}));
}

TEST(SetupLinks, AFirstLaunchWithoutALinkLeavesTheQueueEmpty) {
  TestApp t(program({"korvenhale"}));
  EXPECT_EQ(send_link_events(t), 0);
  // Without a link, setup only shows and focuses; there is no raise.
  EXPECT_EQ(operations(t), (Strings{"show", "set_focus"}));
  EXPECT_EQ(take(t), Json::array());
}

TEST(SetupLinks, DeepLinksAfterSetupReachTheQueueThroughTheListener) {
  TestApp t(program({"korvenhale"}));
  // After setup, a deep-link emit reaches the queue through the listener setup registered. The
  // emit result is discarded because only the queue is checked.
  t.on_main([&] { (void)t.app().emit(shell::kDeepLinkEvent, Json::array({"korvenhale://send/late"})); });
  EXPECT_EQ(take(t), Json::array({"korvenhale://send/late"}));
}

// queue_send_links raises unminimize-first, matching kRaise; show_main_window, used by the tray,
// shows before it unminimizes.
TEST(RaiseOrders, HandOverAndTrayDifferOnlyInOrder) {
  TestApp t(program({"korvenhale"}));
  auto mark = operations(t).size();
  t.on_main([&] { queue_send_links(t.app(), {"korvenhale://send/x"}); });
  EXPECT_EQ(operations_since(t, mark), kRaise);
  mark = operations(t).size();
  t.on_main([&] { show_main_window(t.app()); });
  EXPECT_EQ(operations_since(t, mark), (Strings{"show", "unminimize", "set_focus"}));
}

// Once the loop has ended no step can be handed to it: one line says so for the whole
// raise, whichever order it had.
TEST(RaiseOrders, AFailedRaiseIsOneLineOnStandardError) {
  TestApp t(program({"korvenhale"}));
  // The loop ends here, so every later step handed to it fails.
  ASSERT_EQ(t.exit(0), 0);
  // All three orders, including show_and_focus with its two steps, must print the same single
  // line. Capture is restarted for each order so that each one is checked on its own.
  for (auto order : {MainWindowRaise::show_first, MainWindowRaise::unminimize_first, MainWindowRaise::show_and_focus}) {
    ::testing::internal::CaptureStderr();
    raise_main_window(t.app(), order);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "korvenhale: no se pudo mostrar la ventana principal: runtime error: failed to send message to the "
              "webview\n");
  }
}

}  // namespace
}  // namespace korvenhale
