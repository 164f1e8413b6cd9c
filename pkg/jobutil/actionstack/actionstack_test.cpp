/*
 * Checks the action stack: it runs newest first, it keeps its actions between runs, an action
 * pushed during a run waits for the next run, the masks select actions by a shared bit, and each
 * action receives the context passed to Run.
 */
#include "pkg/jobutil/actionstack/actionstack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace actionstack {
namespace {

TEST(ActionStack, RunsNewestFirstAndOnlyWhatWasPushedBeforeTheRun) {
  Stack stack;
  std::vector<std::string> ran;
  stack.Push(kAll, [&](const core::Context&) { ran.push_back("a"); });
  stack.Push(kAll, [&](const core::Context&) {
    ran.push_back("b");
    // Pushed during the first run, "late" is not in that run's copy, so it first runs on the
    // second run, as the newest action.
    stack.Push(kAll, [&](const core::Context&) { ran.push_back("late"); });
  });
  stack.Push(kAll, [&](const core::Context&) { ran.push_back("c"); });

  stack.Run(core::Context::Background(), kAll);
  EXPECT_EQ(ran, (std::vector<std::string>{"c", "b", "a"}));

  // The items stay; the action pushed during the first run is now the newest.
  ran.clear();
  stack.Run(core::Context::Background(), kAll);
  EXPECT_EQ(ran, (std::vector<std::string>{"late", "c", "b", "a"}));
}

TEST(ActionStack, MaskSelectsActionsSharingABit) {
  struct Case {
    BitMask run_mask;
    std::vector<std::string> want;
  };
  // Actions are pushed with 0b01, 0b11 and 0b10. A run mask of 0b10 shares a bit with the last
  // two, which run newest first as "second", "both"; 0b100 shares no bit with any, so nothing
  // runs.
  const std::vector<Case> cases = {
      {0b01, {"both", "first"}},
      {0b10, {"second", "both"}},
      {0b11, {"second", "both", "first"}},
      {0b100, {}},
  };
  for (const Case& c : cases) {
    Stack stack;
    std::vector<std::string> ran;
    stack.Push(0b01, [&](const core::Context&) { ran.push_back("first"); });
    stack.Push(0b11, [&](const core::Context&) { ran.push_back("both"); });
    stack.Push(0b10, [&](const core::Context&) { ran.push_back("second"); });
    stack.Run(core::Context::Background(), c.run_mask);
    EXPECT_EQ(ran, c.want) << "mask " << c.run_mask;
  }
}

TEST(ActionStack, ActionsReceiveTheRunContext) {
  Stack stack;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // The context is cancelled before Run, so the action can only see kCanceled if it received this
  // context.
  cancel();
  core::Error seen;
  stack.Push(kAll, [&](const core::Context& c) { seen = c.Err(); });
  stack.Run(ctx, kAll);
  EXPECT_TRUE(core::Is(seen, core::kCanceled));
}

}  // namespace
}  // namespace actionstack
