/*
 * Keeps the release function on the heap next to a once_flag, so a move hands the pin over whole
 * and Close runs the function at most once, from any thread; a default or moved-from lease has no
 * block and its Close does nothing.
 */
#include "connector/pkg/va/vaimg/lease.h"

#include <mutex>
#include <utility>

namespace vaimg {

struct Lease::Release {
  std::once_flag once;
  std::function<void()> fn;
};

Lease::Lease(std::string image_id, std::function<void()> release)
    : image_id_(std::move(image_id)), release_(std::make_unique<Release>()) {
  release_->fn = std::move(release);
}

Lease::Lease() = default;
Lease::Lease(Lease&&) noexcept = default;

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Releases this lease's own pin first: replacing release_ without Close would destroy the old
    // block and never run its function.
    Close();
    image_id_ = std::move(other.image_id_);
    release_ = std::move(other.release_);
  }
  return *this;
}

Lease::~Lease() { Close(); }

void Lease::Close() {
  if (!release_) return;
  std::call_once(release_->once, [this] {
    if (release_->fn) release_->fn();
  });
}

}  // namespace vaimg
