#include "pkg/syncx/thread.h"

#include <atomic>
#include <system_error>

namespace syncx {

const core::Error kThreadUnavailable = core::New("failed to start thread");

namespace {

std::atomic<int64_t> running_threads{0};
// The limit of a ThreadLimit; negative: none.
std::atomic<int64_t> thread_limit{-1};
std::atomic<int64_t> refused_starts{0};

}  // namespace

core::Result<std::thread> StartThread(std::function<void()> body) {
  // Counted before the start, so that a limit holds also for starts made at the same time.
  const int64_t now = ++running_threads;
  try {
    const int64_t max = thread_limit.load();
    if (max >= 0 && now > max) {
      ++refused_starts;
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread([body = std::move(body)] {
      struct Leave {
        ~Leave() { --running_threads; }
      } leave;
      body();
    });
  } catch (const std::system_error& e) {
    --running_threads;
    return core::WithCause(std::string("failed to start thread: ") + e.what(), kThreadUnavailable);
  }
}

ThreadLimit::ThreadLimit(int64_t max) {
  refused_starts = 0;
  thread_limit = max;
}

ThreadLimit::~ThreadLimit() { thread_limit = -1; }

int64_t ThreadLimit::Refused() { return refused_starts.load(); }

int64_t RunningThreads() { return running_threads.load(); }

}  // namespace syncx
