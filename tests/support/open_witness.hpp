#pragma once
// A file held open from before a test acts on it: its size afterwards tells a file that was
// truncated (shredded) from one whose name was only removed, without a second name that
// would change how the program treats the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

namespace korvenhale::testing {

class OpenWitness {
 public:
  explicit OpenWitness(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenWitness() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenWitness(const OpenWitness&) = delete;
  OpenWitness& operator=(const OpenWitness&) = delete;
  bool is_open() const { return fd_ >= 0; }
  // The file's size now; -1 when it could not be held open.
  std::int64_t size() const {
    struct stat st{};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
    return st.st_size;
  }

 private:
  int fd_ = -1;
};

}  // namespace korvenhale::testing
