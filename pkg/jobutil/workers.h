// Workers: the threads of one runner, each running one job; all are joined before the runner
// returns. A fault that escapes a job without a recovery middleware is kept and raised again
// in the runner's caller once every worker has ended, so it never ends the process from a
// worker thread.
#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/jobutil/job.h"

namespace jobutil::detail {

class Workers {
 public:
  explicit Workers(size_t n) { threads_.reserve(n); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { Join(); }

  // Starts a worker running `body`; false when the system refused a thread (the error, which
  // is syncx::kThreadUnavailable, is kept for StartError()).
  bool Start(std::function<void()> body);
  core::Error StartError() const { return start_error_; }

  // Runs `job` with `ctx`; a fault escaping it is kept and stands as the job's result
  // "panic: <value>" so that the runner's bookkeeping goes on.
  core::Error RunGuarded(const Job& job, const core::Context& ctx);

  void Join();
  // After Join: raises the first kept fault, if any.
  void RethrowEscaped();

 private:
  std::vector<std::thread> threads_;
  core::Error start_error_;
  std::mutex mu_;
  std::exception_ptr escaped_;
};

}  // namespace jobutil::detail
