/*
 * Creates a fresh directory from a `mkdtemp` pattern under the system's temporary directory and
 * removes it with all its contents on destruction.
 */
#pragma once
// A private temporary directory removed with everything in it when the test ends.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace korvenhale::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvenhale-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Restores owner rights on the directory itself first, since a test may have taken them away,
    // which would stop `remove_all` from deleting what is inside.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace korvenhale::testing
