/*
 * Computes the per-user data path afresh on every call; nothing is cached, so each caller asks the
 * platform again.
 */
#include "app/data_folder.hpp"

#include "app/context.hpp"
#include "platform/known_folders.hpp"

namespace korvenhale {

Result<platform::Path> app_data_dir() {
  auto base = platform::local_app_data_dir();
  if (!base) return fail("unknown path");
  return *base / kIdentifier;
}

}  // namespace korvenhale
