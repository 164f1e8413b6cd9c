#include "testing/error_matchers.h"

#include <thread>

namespace tmtest {

::testing::AssertionResult IsOk(const char* expr, const core::Error& err) {
  if (err.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << err.text();
}

::testing::AssertionResult Eventually(const std::function<bool()>& cond,
                                      std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (cond()) return ::testing::AssertionSuccess();
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited >= timeout) {
      return ::testing::AssertionFailure()
             << "the condition did not hold within " << timeout.count() << " ms";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace tmtest
