#pragma once
#include <atomic>

namespace korvenhale {

// Whether the front end's vault is locked. Written only by set_vault_locked, read by the
// connector. It publishes no other data, so relaxed ordering is enough on both sides.
class VaultLock {
 public:
  explicit VaultLock(bool locked = true) : locked_(locked) {}
  void store(bool locked) { locked_.store(locked, std::memory_order_relaxed); }
  bool load() const { return locked_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> locked_;
};

}  // namespace korvenhale
