#pragma once
// A whole file mapped read-only: its bytes without copying them into the heap, for a check
// that needs the file as one piece however large it is.
#include <cstdint>
#include <span>

#include "platform/error.hpp"
#include "platform/files.hpp"

namespace korvenhale::platform {

class MappedFile {
 public:
  // Maps a regular file; a symbolic link is not followed.
  static Expected<MappedFile> open(const Path& path);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  MappedFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  void release();
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace korvenhale::platform
