// WaitNotice: makes a wait at start visible. While it lives, it logs its message at info with
// the time waited ("waited") once the wait has lasted `first`, and every 30 s after, so that a
// database that accepts and never answers, or a lock held by another process, does not leave
// the start silent. It only logs: the wait itself goes on until it ends or its context ends.
//
//   database::WaitNotice notice(ctx, clock, "waiting for the database to answer");
//   core::Error err = pool->Ping(ctx);  // the notice stops when it goes out of scope
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "pkg/clocking/clock.h"
#include "pkg/core/context.h"

namespace database {

class WaitNotice {
 public:
  static constexpr std::chrono::seconds kEvery{30};

  WaitNotice(const core::Context& ctx, clocking::Clock& clock, std::string message,
             clocking::Duration first = std::chrono::seconds(1));
  ~WaitNotice();  // stops and joins its thread
  WaitNotice(const WaitNotice&) = delete;
  WaitNotice& operator=(const WaitNotice&) = delete;

 private:
  core::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace database
