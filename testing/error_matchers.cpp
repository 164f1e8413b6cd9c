/*
 * Implements IsOk for a plain error; the header's Result overload forwards to it.
 */
#include "testing/error_matchers.h"

namespace tmtest {

::testing::AssertionResult IsOk(const char* expr, const core::Error& err) {
  if (err.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << err.text();
}

}  // namespace tmtest
