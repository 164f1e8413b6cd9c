// Starting a thread on a path that must survive a refusal: a process at its thread limit gets
// std::system_error from std::thread, which would end the daemon when left to escape. Here the
// refusal is an error of the one caller, who can give up its own piece of work.
//
//   auto worker = syncx::StartThread([&] { Beat(); });
//   if (!worker.ok()) return core::Wrap(worker.error(), "failed to start heartbeat worker");
//   ...
//   worker->join();
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

#include "pkg/core/result.h"

namespace syncx {

// The cause of every refused start: a failure of the moment (the process is at its thread
// limit), which a caller reports so that the work can be tried again later, not as the work's
// own failure.
extern const core::Error kThreadUnavailable;

// A running thread, or the error "failed to start thread: <reason>", which is
// kThreadUnavailable.
core::Result<std::thread> StartThread(std::function<void()> body);

// While one is alive, the threads started by StartThread that run at the same time are limited
// to `max`; a start beyond them is refused as the system refuses one past its limit. Tests use
// it to put the daemon under a thread limit without lowering the limits of the whole process.
class ThreadLimit {
 public:
  explicit ThreadLimit(int64_t max);
  ThreadLimit(const ThreadLimit&) = delete;
  ThreadLimit& operator=(const ThreadLimit&) = delete;
  ~ThreadLimit();
  // Starts refused since this limit was set.
  static int64_t Refused();
};

// The threads started by StartThread that are running now.
int64_t RunningThreads();

}  // namespace syncx
