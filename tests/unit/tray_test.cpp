// The tray icon: what is built, and what each mouse and menu event does.
#include <gtest/gtest.h>

#include "tray/tray_image.hpp"
#include "tray/tray.hpp"
#include "shell/app.hpp"
#include "test_app.hpp"

namespace korvenhale {
namespace {

using shell::ButtonState;
using shell::MouseButton;
using shell::TrayIconEvent;
using testing::TestApp;
using testing::TestAppOptions;
using Strings = std::vector<std::string>;
using Kind = TrayIconEvent::Kind;

// The three window operations that bringing main back records, in this order; the tests compare
// whole operation lists against it, so any extra or reordered step fails them.
const Strings kShowMain = {"show", "unminimize", "set_focus"};

TestAppOptions with_tray() {
  TestAppOptions options;
  // Every TestApp made from these options runs build_tray during setup, so the tray exists before
  // the first event is sent.
  options.setup = [](shell::App& app) { return build_tray(app); };
  return options;
}

// Returns a copy of main's recorded operations, so callers can take its size before an event and
// slice off what the event added.
Strings operations(TestApp& t) { return t.backend().window("main")->operations; }

// Counts the events called `name` that reached window `label`. Each match must also carry a null
// payload; a non-null one fails the test but is still counted.
std::size_t events_named(TestApp& t, const std::string& label, const std::string& name) {
  auto record = t.backend().window(label);
  std::size_t count = 0;
  for (const auto& e : record->events) {
    if (e.event == name) {
      EXPECT_TRUE(e.payload.is_null());
      ++count;
    }
  }
  return count;
}

TEST(TrayBuild, TheIconMainWithItsTooltipImageAndMenu) {
  TestApp t(with_tray());
  auto tray = t.backend().tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "main");
  EXPECT_EQ(tray->tooltip, "Korvenhale");
  EXPECT_FALSE(tray->menu_on_left_click);
  // 44 by 44 pixels at four bytes each (RGBA) is 44 * 44 * 4 = 7744 bytes, the size asserted
  // below.
  EXPECT_EQ(tray->icon.width, 44u);
  EXPECT_EQ(tray->icon.height, 44u);
  auto rgba = embedded::tray_icon_rgba();
  ASSERT_EQ(tray->icon.rgba.size(), 7744u);
  // The size is asserted first, so std::equal cannot read past the recorded icon.
  EXPECT_TRUE(std::equal(rgba.begin(), rgba.end(), tray->icon.rgba.begin()));
  ASSERT_EQ(tray->menu.size(), 4u);
  EXPECT_EQ(tray->menu[0].id, "open");
  EXPECT_EQ(tray->menu[0].text, "Abrir Korvenhale");
  EXPECT_EQ(tray->menu[1].id, "lock");
  EXPECT_EQ(tray->menu[1].text, "Bloquear b\xc3\xb3veda");
  EXPECT_TRUE(tray->menu[2].separator);
  EXPECT_EQ(tray->menu[3].id, "quit");
  EXPECT_EQ(tray->menu[3].text, "Salir de Korvenhale");
  // Entry 2 is the separator checked above; only the other three must not be separators.
  for (int i : {0, 1, 3}) EXPECT_FALSE(tray->menu[i].separator);
}

// A left click counts only on release, while a left double click counts whatever its state. Right,
// middle, enter, move and leave never show main.
TEST(TrayIcon, OnlyALeftReleaseOrALeftDoubleClickBringsMainBack) {
  struct Case {
    TrayIconEvent event;
    bool shows;
  };
  TestApp t(with_tray());
  for (const auto& c : std::vector<Case>{
           {{Kind::click, MouseButton::left, ButtonState::up}, true},
           {{Kind::double_click, MouseButton::left, ButtonState::up}, true},
           {{Kind::double_click, MouseButton::left, ButtonState::down}, true},
           {{Kind::click, MouseButton::left, ButtonState::down}, false},
           {{Kind::click, MouseButton::right, ButtonState::up}, false},
           {{Kind::click, MouseButton::right, ButtonState::down}, false},
           {{Kind::click, MouseButton::middle, ButtonState::up}, false},
           {{Kind::double_click, MouseButton::right, ButtonState::up}, false},
           {{Kind::double_click, MouseButton::middle, ButtonState::up}, false},
           {{Kind::enter, MouseButton::left, ButtonState::up}, false},
           {{Kind::move, MouseButton::left, ButtonState::up}, false},
           {{Kind::leave, MouseButton::left, ButtonState::up}, false},
       }) {
    // The same app serves every case, so each case looks only at the operations added after this
    // count.
    auto before = operations(t).size();
    t.backend().tray_icon(c.event);
    // Draining runs the queued handlers before the operations are read; without it the slice could
    // be empty even when main should show.
    t.drain();
    auto all = operations(t);
    Strings added(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(added, c.shows ? kShowMain : Strings{})
        << "kind " << static_cast<int>(c.event.kind) << " button " << static_cast<int>(c.event.button) << " state "
        << static_cast<int>(c.event.state);
  }
}

TEST(TrayMenu, OpenShowsMainAndUnknownIdsDoNothing) {
  TestApp t(with_tray());
  t.backend().tray_menu("open");
  t.drain();
  EXPECT_EQ(operations(t), kShowMain);
  // Ids that differ from a real one by case, a trailing space or a suffix, plus the empty id. None
  // of them may add an operation or an event, and the app must keep running.
  for (const char* id : {"Open", "OPEN", "open ", "", "lock2", "Quit", "settings"}) t.backend().tray_menu(id);
  t.drain();
  EXPECT_EQ(operations(t), kShowMain);
  EXPECT_TRUE(t.backend().window("main")->events.empty());
  EXPECT_EQ(t.exit(3), 3);  // still running
}

// Lock sends one null-payload "tray-lock" event to each window and to the native listener, and it
// moves no window.
TEST(TrayMenu, LockReachesEveryWindowAndNativeListener) {
  TestApp t(with_tray());
  shell::WindowSettings other;
  other.label = "export-1";
  ASSERT_TRUE(t.app().create_window(other));
  int native = 0;
  t.app().listen("tray-lock", [&](const Json& payload) {
    EXPECT_TRUE(payload.is_null());
    ++native;
  });
  t.backend().tray_menu("lock");
  t.drain();
  EXPECT_EQ(native, 1);
  EXPECT_EQ(events_named(t, "main", "tray-lock"), 1u);
  EXPECT_EQ(events_named(t, "export-1", "tray-lock"), 1u);
  EXPECT_TRUE(operations(t).empty());
}

TEST(TrayMenu, QuitEndsTheLoopWithCodeZero) {
  std::vector<int> exit_codes;
  auto options = with_tray();
  options.on_run_event = [&](shell::App&, const shell::RunEvent& e) {
    if (e.kind == shell::RunEvent::Kind::exit) exit_codes.push_back(e.code);
  };
  TestApp t(std::move(options));
  t.backend().tray_menu("quit");
  EXPECT_EQ(t.wait_for_exit(), 0);
  EXPECT_EQ(exit_codes, std::vector<int>{0});
}

// Without a main window, "open" and a left click do nothing, and neither of them creates a window.
TEST(ShowMainWindow, AMissingMainIsSkipped) {
  TestAppOptions options = with_tray();
  options.create_main_window = false;
  TestApp t(std::move(options));
  t.backend().tray_menu("open");
  t.backend().tray_icon({Kind::click, MouseButton::left, ButtonState::up});
  t.drain();
  EXPECT_TRUE(t.backend().window_labels().empty());
}

}  // namespace
}  // namespace korvenhale
