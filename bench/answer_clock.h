// AnswerClock: the time in-process fake servers spent answering (their configured latency, any
// oversleep of it and their own work, which a real peer does elsewhere), summed over the calls,
// so that a benchmark can tell the pass's own cost from its peers'.
//
//   benchclock::AnswerClock answers;  // declared before the servers it is attached to
//   answers.Attach(server);      // after the server's other intercepts: it times them too
//   ... run ...
//   double ms = answers.TakeMs();
#pragma once

#include <chrono>
#include <mutex>
#include <utility>

#include "testing/httpfake/fake_server.h"

namespace benchclock {

class AnswerClock {
 public:
  void Attach(httpfake::Server& server) {
    server.Intercept([this](server::Handler next) -> server::Handler {
      return [this, next = std::move(next)](server::Request& req) {
        const auto start = std::chrono::steady_clock::now();
        server::Response resp = next(req);
        const auto took = std::chrono::steady_clock::now() - start;
        std::lock_guard lock(mu_);
        total_ += took;
        return resp;
      };
    });
  }
  // The time summed since the last call.
  double TakeMs() {
    std::lock_guard lock(mu_);
    const double ms = std::chrono::duration<double, std::milli>(total_).count();
    total_ = {};
    return ms;
  }

 private:
  std::mutex mu_;
  std::chrono::steady_clock::duration total_{};
};

}  // namespace benchclock
