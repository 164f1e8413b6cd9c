/*
 * Polls `cond` on the calling thread with one-millisecond sleeps until it holds or `timeout` of
 * steady-clock time has passed.
 */
#include "testing/eventually.h"

#include <thread>

namespace tmtest {

::testing::AssertionResult Eventually(const std::function<bool()>& cond,
                                      std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // This runs before the deadline test, so even a zero timeout calls `cond` once.
    if (cond()) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() - start >= timeout) {
      return ::testing::AssertionFailure()
             << "the condition did not hold within " << timeout.count() << " ms";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace tmtest
