#include "pkg/jobutil/workers.h"

#include <utility>

#include "pkg/jobutil/recovery.h"
#include "pkg/syncx/thread.h"

namespace jobutil::detail {

bool Workers::Start(std::function<void()> body) {
  // A refusal stays syncx::kThreadUnavailable underneath, so that the work that needed the
  // worker is left to be tried again rather than failed.
  auto started = syncx::StartThread(std::move(body));
  if (!started.ok()) {
    start_error_ = core::Wrap(started.error(), "failed to start job worker");
    return false;
  }
  threads_.push_back(std::move(*started));
  return true;
}

core::Error Workers::RunGuarded(const Job& job, const core::Context& ctx) {
  try {
    return job(ctx);
  } catch (...) {
    std::exception_ptr fault = std::current_exception();
    {
      std::lock_guard lock(mu_);
      if (!escaped_) escaped_ = fault;
    }
    return PanicToError(fault);
  }
}

void Workers::Join() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void Workers::RethrowEscaped() {
  std::exception_ptr fault;
  {
    std::lock_guard lock(mu_);
    fault = std::exchange(escaped_, nullptr);
  }
  if (fault) std::rethrow_exception(fault);
}

}  // namespace jobutil::detail
