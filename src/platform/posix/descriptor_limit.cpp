/*
 * Reads and raises the process's limit on open descriptors, keeping the first reading for the life
 * of the process.
 */
#include "platform/descriptor_limit.hpp"

#include <sys/resource.h>

namespace korvenhale::platform {

namespace {

DescriptorLimit read_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  return {limit.rlim_cur, limit.rlim_max};
}

}  // namespace

DescriptorLimit initial_descriptor_limit() {
  static const DescriptorLimit initial = read_limit();
  return initial;
}

Expected<DescriptorLimit> raise_descriptor_limit() {
  initial_descriptor_limit();  // kept before it changes
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(last_os_error());
  // The soft limit goes up to the hard one, and the result is read back from the system rather
  // than assumed.
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(last_os_error());
  return read_limit();
}

}  // namespace korvenhale::platform
