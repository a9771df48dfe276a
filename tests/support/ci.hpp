#pragma once
// For a test that cannot run here for want of a right or a tool: it is skipped, saying
// why, or under CI=true it fails, since the CI set-up provides everything tests need and a
// skip there would hide a broken set-up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace korvenhale::testing {

inline bool under_ci() {
  const char* value = std::getenv("CI");
  if (value == nullptr) return false;
  std::string_view ci(value);
  return ci == "true" || ci == "TRUE" || ci == "True" || ci == "1";
}

}  // namespace korvenhale::testing

#define KORVENHALE_CANNOT_RUN(reason)                                                        \
  do {                                                                                      \
    if (::korvenhale::testing::under_ci()) FAIL() << "CI=true, nothing may be skipped: " << (reason); \
    GTEST_SKIP() << (reason);                                                               \
  } while (false)
