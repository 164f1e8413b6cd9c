// Waits, bounded, for what another thread does on its own:
//   EXPECT_TRUE(tmtest::Eventually([&] { return c.GetTokenData() == nullptr; }, 5s));
// For a worker woken by a timer that fired on the fake clock, or a server that stops taking
// connections; never for waiting out a back-off, which the fake clock serves.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace tmtest {

// Checks `cond` every millisecond of real time until it holds, at most `timeout` long. On
// failure says how long it waited.
::testing::AssertionResult Eventually(const std::function<bool()>& cond,
                                      std::chrono::milliseconds timeout);

}  // namespace tmtest
