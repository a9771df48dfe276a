// Where the per-user folders are, from the environment: a relative HOME or XDG value names
// a different folder from every working folder, so it counts as not set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/data_folder.hpp"
#include "platform/known_folders.hpp"

namespace korvenhale::platform {
namespace {

// Sets the variables for one case and puts the old values back afterwards.
class Variables {
 public:
  // The first call for a name records what the variable held before the case; a later call for the
  // same name in the same case records nothing more, so the destructor restores the value from
  // before the case and not an intermediate one.
  void set(const char* name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // Every name touched in this case is put back: one that held a value gets it again, and one that
  // was unset is unset again rather than set to an empty string.
  ~Variables() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  // Keyed by variable name; nullopt means the variable was unset before the case.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(KnownFolders, ARelativeHomeOrDataHomeCountsAsNotSet) {
  struct Case {
    std::optional<std::string> home, data_home;
    std::optional<std::string> data, downloads;  // nothing: no such folder
  };
  // The cases show that downloads follow only HOME, while the data folder follows an absolute
  // XDG_DATA_HOME even when HOME is relative. For example, HOME=rel with XDG_DATA_HOME=/data gives
  // /data and no downloads. A relative XDG_DATA_HOME such as "data" falls back to
  // HOME/.local/share, and an empty HOME is treated like an unset one.
  const std::vector<Case> cases = {
      {"/home/u", std::nullopt, "/home/u/.local/share", "/home/u/Downloads"},
      {"/home/u", "/data", "/data", "/home/u/Downloads"},
      {"/home/u", "data", "/home/u/.local/share", "/home/u/Downloads"},
      {"rel", std::nullopt, std::nullopt, std::nullopt},
      {"./rel", std::nullopt, std::nullopt, std::nullopt},
      {"rel", "/data", "/data", std::nullopt},
      {"rel", "data", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("HOME=" + c.home.value_or("(unset)") + " XDG_DATA_HOME=" + c.data_home.value_or("(unset)"));
    Variables variables;
    variables.set("HOME", c.home);
    variables.set("XDG_DATA_HOME", c.data_home);
    variables.set("XDG_CONFIG_HOME", "/nonexistent-config");
    auto data = local_app_data_dir();
    // Turning both sides into optional strings lets one expectation check both "a folder" and "no
    // folder".
    EXPECT_EQ(data ? std::optional<std::string>(data->string()) : std::nullopt, c.data);
    auto downloads = downloads_dir();
    EXPECT_EQ(downloads ? std::optional<std::string>(downloads->string()) : std::nullopt, c.downloads);
    // The app folder is the data folder plus the fixed app name, so when no data folder is found
    // it fails with the text "unknown path".
    auto app_data = app_data_dir();
    if (c.data) {
      ASSERT_TRUE(app_data);
      EXPECT_EQ(app_data->string(), *c.data + "/com.korvenhale.desktop");
    } else {
      ASSERT_FALSE(app_data);
      EXPECT_EQ(app_data.error(), "unknown path");
    }
  }
}

}  // namespace
}  // namespace korvenhale::platform
