// Subscription: the handle of one subscription on the bus.
#pragma once

#include <functional>
#include <utility>

namespace eventbus {

// Unsubscribe() removes the subscription from every key it was made for; later calls do
// nothing. Destroying the handle unsubscribes as well, so a subscriber that keeps its
// subscription for its whole life stores the handle beside itself. The handle does not keep
// the bus alive.
class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> unsubscribe) : unsubscribe_(std::move(unsubscribe)) {}
  Subscription(Subscription&& other) noexcept : unsubscribe_(std::move(other.unsubscribe_)) {
    other.unsubscribe_ = nullptr;
  }
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      Unsubscribe();
      unsubscribe_ = std::move(other.unsubscribe_);
      other.unsubscribe_ = nullptr;
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Unsubscribe(); }

  void Unsubscribe() {
    if (auto fn = std::exchange(unsubscribe_, nullptr)) fn();
  }

 private:
  std::function<void()> unsubscribe_;
};

}  // namespace eventbus
