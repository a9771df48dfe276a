#include "platform/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace korvenhale::platform {

Expected<Path> make_private_temp_dir(const std::string& prefix, const std::optional<Path>& parent) {
  Path base;
  if (parent) {
    base = *parent;
  } else if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) {
    base = tmp;
  } else {
    base = "/tmp";
  }
  std::string pattern = (base / (prefix + "XXXXXX")).string();
  // mkdtemp creates the directory with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(last_os_error());
  return Path(pattern);
}

Expected<void> make_owner_executable(const Path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  int rc = ::fchmod(fd, S_IRWXU);
  Error error = rc == 0 ? Error{} : last_os_error();
  ::close(fd);
  if (rc != 0) return std::unexpected(error);
  return {};
}

}  // namespace korvenhale::platform
