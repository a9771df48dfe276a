#pragma once
// `unlock_permit`: one permit shared by every connection, so that at most one consent
// verification asked for through the connector runs at a time. It is never waited for: a
// taker that finds it gone answers "busy" at once.
#include <atomic>
#include <memory>
#include <optional>

namespace korvenhale::connector {

class UnlockPermit {
 public:
  class Held;

  UnlockPermit() = default;
  UnlockPermit(const UnlockPermit&) = delete;
  UnlockPermit& operator=(const UnlockPermit&) = delete;

  // Takes the permit if it is free, without waiting; it goes back when the result is
  // destroyed, whatever path the holder leaves by (a dropped task included).
  std::optional<Held> try_take();
  int available() const { return available_.load(std::memory_order_acquire); }

 private:
  void give_back() { available_.fetch_add(1, std::memory_order_release); }
  std::atomic<int> available_{1};
};

class UnlockPermit::Held {
 public:
  Held(Held&& other) noexcept : permit_(other.permit_) { other.permit_ = nullptr; }
  Held& operator=(Held&&) = delete;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { release(); }

  void release() {
    if (permit_ != nullptr) permit_->give_back();
    permit_ = nullptr;
  }

 private:
  friend class UnlockPermit;
  explicit Held(UnlockPermit& permit) : permit_(&permit) {}
  UnlockPermit* permit_;
};

inline std::optional<UnlockPermit::Held> UnlockPermit::try_take() {
  int count = available_.load(std::memory_order_relaxed);
  // Retried only while another taker changes the count; no permit left fails at once.
  while (count > 0) {
    if (available_.compare_exchange_weak(count, count - 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      return Held(*this);
    }
  }
  return std::nullopt;
}

}  // namespace korvenhale::connector
