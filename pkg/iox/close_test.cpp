/*
 * Checks the close helpers: every joined function runs in join order, the first error wins, a
 * joiner can be closed again, empty or nop joins give none, and a cleanup can stand in for a close
 * function.
 */
#include "pkg/iox/close.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/error_matchers.h"

namespace iox {
namespace {

TEST(CloseJoiner, RunsAllInOrderReturnsFirstErrorAndRunsAgain) {
  std::string calls;
  core::Error e1 = core::New("E1");
  core::Error e2 = core::New("E2");
  auto joiner = NewCloseJoiner();
  joiner->Join({[&] {
                  calls += 'a';
                  return e1;
                },
                [&] {
                  calls += 'b';
                  return e2;
                }});
  joiner->Join([&] {
    calls += 'c';
    return core::Error();
  });
  CloseFunc close = joiner->AsCloseFunc();
  // Only the captured shared_ptr in close is left holding the joiner now, so the calls below show
  // that AsCloseFunc keeps it alive.
  joiner.reset();  // the close function keeps the joiner
  // Both a and b fail, yet e1, the first error, is returned, and c still runs after the failures,
  // giving "abc".
  EXPECT_EQ(close(), e1);
  EXPECT_EQ(calls, "abc");
  // The joiner keeps its list after closing, so a second close runs all three again and gives e1
  // again.
  EXPECT_EQ(close.Close(), e1);
  EXPECT_EQ(calls, "abcabc");
}

TEST(CloseJoiner, EmptyAndNopeGiveNone) {
  EXPECT_OK(NewCloseJoiner()->Close());
  // An empty list runs nothing and gives none, the same as an empty CloseFunc.
  EXPECT_OK(JoinClose({}).Close());
  EXPECT_OK(CloseFunc(NopeClose).Close());
  EXPECT_OK(CloseFunc().Close());
}

TEST(JoinClose, KeepsGoingAfterFailure) {
  std::string calls;
  core::Error e2 = core::New("E2");
  CloseFunc joined = JoinClose({[&] {
                                  calls += '1';
                                  return core::Error();
                                },
                                [&] {
                                  calls += '2';
                                  return e2;
                                },
                                [&] {
                                  calls += '3';
                                  return core::New("E3");
                                }});
  // The first call succeeds, so the second call's e2 is the first error; the third call still
  // runs, and its E3 is dropped.
  EXPECT_EQ(joined.Close(), e2);
  EXPECT_EQ(calls, "123");
}

TEST(CleanupFunc, CloseRunsOnceAndReturnsNone) {
  int runs = 0;
  CleanupFunc cleanup = [&] { ++runs; };
  EXPECT_OK(cleanup.Close());
  EXPECT_EQ(runs, 1);
  EXPECT_OK(cleanup.AsCloseFunc().Close());
  EXPECT_EQ(runs, 2);
  int errs = 0;
  CloseFunc failing = [&] {
    ++errs;
    return core::New("x");
  };
  // Cleanup runs the function once and discards the error it returns.
  failing.Cleanup();
  EXPECT_EQ(errs, 1);
}

}  // namespace
}  // namespace iox
