/*
 * Maps a regular file read-only into memory and owns that mapping, unmapping it on destruction or
 * when assigned over. open checks the descriptor's type and size, maps the whole file, then closes
 * the descriptor, since the mapping stays valid without it. Moves hand over pointer and size and
 * leave the source empty, so the source no longer unmaps the region.
 */
#include "platform/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace korvenhale::platform {

Expected<MappedFile> MappedFile::open(const Path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  struct stat st {};
  Expected<MappedFile> result = std::unexpected(Error{});
  if (::fstat(fd, &st) != 0) {
    result = std::unexpected(last_os_error());
  } else if (!S_ISREG(st.st_mode)) {
    result = std::unexpected(os_error(EINVAL));
  } else if (st.st_size == 0) {
    // mmap rejects a zero length, so an empty file is given a null pointer and size 0.
    result = MappedFile(nullptr, 0);  // nothing to map; an empty span
  } else {
    void* data = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) result = std::unexpected(last_os_error());
    else result = MappedFile(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(st.st_size));
  }
  ::close(fd);
  return result;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // Unmapping this object's own region first keeps it from leaking when another mapping is moved
    // in.
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace korvenhale::platform
