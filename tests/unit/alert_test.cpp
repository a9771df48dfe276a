// The sensitive-file alert window: where it goes, how it is made, and that an open one is
// left alone.
#include <gtest/gtest.h>

#include "watcher/alert_window.hpp"
#include "test_app.hpp"

namespace korvenhale {
namespace {

using testing::TestApp;

// A monitor as the shell reports it, paired with the logical top-left corner the alert is expected
// to take on it.
struct PlacementCase {
  shell::Monitor monitor;
  LogicalPosition expected;
};

// Each position is the monitor divided by its scale, minus the 340 x 232 window, minus 16. At
// scale 1.5, 900 x 600 becomes 600 x 400, giving 600 - 340 - 16 = 244 and 400 - 232 - 16 = 152. At
// scale 2.0 the origin 48 becomes 24, so x = 24 + 936 - 340 - 16 = 604.
TEST(AlertPlacement, EndsSixteenLogicalPixelsInsideTheWorkAreasBottomRight) {
  const std::vector<PlacementCase> cases = {
      {{0, 0, 900, 600, 1.5}, {244.0, 152.0}},
      {{0, 0, 900, 600, 1.0}, {544.0, 352.0}},
      // A task bar at the top or the left moves the work area's origin.
      {{0, 32, 1280, 768, 1.0}, {924.0, 552.0}},
      {{48, 0, 1872, 1080, 2.0}, {604.0, 292.0}},
      // A scale the system could not tell counts as 100 %.
      {{0, 0, 900, 600, 0.0}, {544.0, 352.0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(alert_position(c.monitor), c.expected)
        << c.monitor.x << "," << c.monitor.y << " " << c.monitor.width << "x" << c.monitor.height << " @"
        << c.monitor.scale;
  }
}

TEST(AlertWindow, IsCreatedWithItsSettingsAtTheComputedPlace) {
  TestApp t;
  // This is the 1.5-scale case of the placement test, so x and y must come out as 244 and 152.
  t.backend().set_primary_monitor(shell::Monitor{0, 0, 900, 600, 1.5});
  auto answer = t.invoke("main", "show_sensitive_alert");
  ASSERT_EQ(answer.kind, shell::Answer::Kind::json) << answer.error;
  EXPECT_EQ(answer.json, nullptr);

  auto record = t.backend().window("sensitive-alert");
  ASSERT_TRUE(record);
  shell::WindowSettings expected;
  expected.label = "sensitive-alert";
  expected.url = "index.html?alert";
  expected.title = "Korvenhale";
  expected.width = 340.0;
  expected.height = 232.0;
  expected.resizable = false;
  expected.minimizable = false;
  expected.maximizable = false;
  expected.decorations = false;
  expected.shadow = true;
  expected.always_on_top = true;
  // The alert is expected to appear without taking focus: the setting asks for none, and the
  // backend record shows the window unfocused.
  expected.focus = false;
  expected.skip_taskbar = true;
  expected.content_protected = true;
  expected.background_color = shell::Rgba{13, 13, 13, 255};
  expected.webview_background_color = shell::Rgba{13, 13, 13, 255};
  expected.center = false;
  expected.x = 244.0;
  expected.y = 152.0;
  EXPECT_EQ(record->settings, expected);
  EXPECT_TRUE(record->visible);
  EXPECT_FALSE(record->focused);
  EXPECT_TRUE(record->content_protected);
}

// With no primary monitor, x and y stay unset rather than defaulting to zero.
TEST(AlertWindow, WithoutAMonitorHasNoPosition) {
  TestApp t;
  t.backend().set_primary_monitor(std::nullopt);
  EXPECT_EQ(t.invoke("main", "show_sensitive_alert").json, nullptr);
  auto record = t.backend().window("sensitive-alert");
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->settings.x);
  EXPECT_FALSE(record->settings.y);
}

// The monitor changes between the two calls. A recomputed place would therefore differ, and the
// test demands unchanged settings and no recorded operations on the open window.
TEST(AlertWindow, ASecondShowLeavesTheOpenWindowUntouched) {
  TestApp t;
  EXPECT_EQ(t.invoke("main", "show_sensitive_alert").json, nullptr);
  auto before = t.backend().window("sensitive-alert");
  ASSERT_TRUE(before);
  t.backend().set_primary_monitor(shell::Monitor{0, 0, 900, 600, 1.0});
  EXPECT_EQ(t.invoke("main", "show_sensitive_alert").json, nullptr);
  auto after = t.backend().window("sensitive-alert");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->settings, before->settings);
  EXPECT_TRUE(after->operations.empty());
}

// Closing is answered with null whether or not an alert exists, and it also works when the call
// comes from the alert window itself.
TEST(AlertWindow, CloseDestroysItAndAnswersNullEvenWithoutOne) {
  TestApp t;
  EXPECT_EQ(t.invoke("main", "close_sensitive_alert").json, nullptr);
  EXPECT_EQ(t.invoke("main", "show_sensitive_alert").json, nullptr);
  auto closed = t.invoke("sensitive-alert", "close_sensitive_alert");
  EXPECT_EQ(closed.kind, shell::Answer::Kind::json) << closed.error;
  EXPECT_EQ(closed.json, nullptr);
  EXPECT_EQ(t.app().get_window("sensitive-alert"), nullptr);
  EXPECT_EQ(t.invoke("main", "close_sensitive_alert").json, nullptr);
  // Opened again, it is placed afresh.
  t.backend().set_primary_monitor(shell::Monitor{0, 0, 900, 600, 1.0});
  EXPECT_EQ(t.invoke("main", "show_sensitive_alert").json, nullptr);
  auto record = t.backend().window("sensitive-alert");
  ASSERT_TRUE(record);
  // The 1.0-scale case: 900 - 340 - 16 = 544 and 600 - 232 - 16 = 352.
  EXPECT_EQ(record->settings.x, 544.0);
  EXPECT_EQ(record->settings.y, 352.0);
}

// The backend's failure text becomes the answer's error unchanged, and no window is left
// registered under the alert's label.
TEST(AlertWindow, AFailedCreationGivesTheShellsText) {
  TestApp t;
  t.backend().fail_next_window("the display went away");
  EXPECT_EQ(t.invoke("main", "show_sensitive_alert").error, "the display went away");
  EXPECT_EQ(t.app().get_window("sensitive-alert"), nullptr);
}

}  // namespace
}  // namespace korvenhale
