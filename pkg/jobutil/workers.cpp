#include "pkg/jobutil/workers.h"

#include <system_error>
#include <utility>

#include "pkg/jobutil/recovery.h"

namespace jobutil::detail {

bool Workers::Start(std::function<void()> body) {
  try {
    threads_.emplace_back(std::move(body));
    return true;
  } catch (const std::system_error& e) {
    start_error_ = core::New(std::string("failed to start job worker: ") + e.what());
    return false;
  }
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
