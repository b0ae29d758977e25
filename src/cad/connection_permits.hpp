#pragma once
// The connection permits of one accept loop (32 each). A permit outlives the loop
// that handed it out, so the counter is shared.
#include <atomic>
#include <memory>
#include <optional>

namespace vq::cad {

class ConnectionPermits {
 public:
  explicit ConnectionPermits(std::size_t n) : free_(std::make_shared<std::atomic<long>>(static_cast<long>(n))) {}

  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<std::atomic<long>> c) : c_(std::move(c)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) noexcept = default;
    ~Permit() {
      if (c_) ++*c_;
    }

   private:
    std::shared_ptr<std::atomic<long>> c_;
  };

  // Never waits: nothing when every permit is held.
  std::optional<Permit> try_take() {
    long n = free_->load();
    while (n > 0)
      if (free_->compare_exchange_weak(n, n - 1)) return Permit(free_);
    return std::nullopt;
  }

 private:
  std::shared_ptr<std::atomic<long>> free_;
};

}  // namespace vq::cad
