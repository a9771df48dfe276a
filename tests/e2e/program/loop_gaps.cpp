// Linked into the end-to-end tests' build of the program only (tests/e2e/tests.cmake) and
// into the cache-read benchmark's in-memory baseline, never into the product: with
// KORVENHALE_LOOP_GAPS=1 in the environment, it says on standard error each time the main
// loop was held 5 ms or more ("loop gap: <start> <length>", milliseconds on the monotonic
// clock, the start being when the loop last got round to it), so that a benchmark can tell
// how long one piece of work kept everything else waiting. Without the variable it does
// nothing.
//
// Loading the file queues one idle call on GLib's default context, as the page-title
// property does; the shell's loop runs it on the main thread and it starts a timer there.
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

gint64 g_last = 0;  // main thread only

gboolean tick(gpointer) {
  const gint64 now = g_get_monotonic_time();
  const gint64 gap = now - g_last;
  if (gap >= 5000) {
    std::fprintf(stderr, "loop gap: %.3f %.3f\n", static_cast<double>(g_last) / 1000.0,
                 static_cast<double>(gap) / 1000.0);
    std::fflush(stderr);
  }
  g_last = now;
  return G_SOURCE_CONTINUE;
}

gboolean start(gpointer) {
  g_last = g_get_monotonic_time();
  g_timeout_add(1, &tick, nullptr);
  return G_SOURCE_REMOVE;
}

bool wanted() {
  const char* value = std::getenv("KORVENHALE_LOOP_GAPS");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

[[maybe_unused]] const guint queued = wanted() ? g_idle_add(&start, nullptr) : 0;

}  // namespace
