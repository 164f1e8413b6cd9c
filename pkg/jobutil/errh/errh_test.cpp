/*
 * Checks the error handlers: the first non-none error is kept and the rest passed on, every
 * aggregator call starts fresh, IgnoreAll always gives none, the limited collector hands over n
 * results then closes, the concurrent aggregator consumes a queue, and joined handlers run in list
 * order.
 */
#include "pkg/jobutil/errh/errh.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/error_matchers.h"

namespace errh {
namespace {

TEST(First, KeepsTheFirstErrorAndPassesTheRestOn) {
  const core::Error e1 = core::New("one");
  const core::Error e2 = core::New("two");
  const core::Error e3 = core::New("three");
  std::vector<core::Error> others;
  Aggregator agg = First([&](const core::Error& e) { others.push_back(e); });

  Collection c = agg();
  // The leading none is skipped, so e1 becomes the first; e2 and e3 go to others, and the nones
  // after e1 are dropped.
  for (const core::Error& e : {core::Error(), e1, core::Error(), e2, e3}) c.collect(e);
  EXPECT_EQ(c.result(), e1);
  EXPECT_EQ(others, (std::vector<core::Error>{e2, e3}));

  // Every call gives a fresh collection.
  Collection fresh = agg();
  EXPECT_OK(fresh.result());
  fresh.collect(e3);
  EXPECT_EQ(fresh.result(), e3);
  EXPECT_EQ(c.result(), e1);
}

TEST(IgnoreAll, ResultIsAlwaysNone) {
  Collection c = IgnoreAll()();
  c.collect(core::New("dropped"));
  EXPECT_OK(c.result());
}

TEST(ConcurrentCollector, HandsOverExactlyNResultsThenCloses) {
  const core::Error e = core::New("failed");
  // The producer runs on its own thread because each handler call waits for the consumer to take
  // its entry.
  auto queue = std::make_shared<ErrorQueue>(0);
  Handler collect = ConcurrentCollectorN(3, queue);
  std::thread producer([&] {
    collect({});
    collect(e);
    collect({});
  });
  std::vector<core::Error> got;
  // Pops until one is not ok, which happens once the third call has closed the queue and the queue
  // is drained; the nones are kept as entries.
  for (auto next = queue->Pop({}); next.ok(); next = queue->Pop({})) got.push_back(next->err);
  producer.join();
  EXPECT_EQ(got, (std::vector<core::Error>{{}, e, {}}));
  EXPECT_TRUE(queue->Closed());
  // The fourth call goes past n, so it throws before pushing anything.
  try {
    collect({});
    FAIL() << "a call beyond the n-th must be refused";
  } catch (const std::logic_error& fault) {
    EXPECT_STREQ(fault.what(), "extra error pushed to limited error collector");
  }
}

TEST(Concurrent, FeedsTheQueueToAFreshCollection) {
  const core::Error e1 = core::New("one");
  const core::Error e2 = core::New("two");
  ConcurrentAggregator agg = First(Ignore).Concurrent();
  // Two entries are pushed on this thread before any consumer runs; a second thread pushes the
  // third and closes the queue while agg consumes it.
  ErrorQueue queue(2);
  ASSERT_OK(queue.Push({}, Entry{core::Error()}));
  ASSERT_OK(queue.Push({}, Entry{e1}));
  std::thread producer([&] {
    (void)queue.Push({}, Entry{e2});
    queue.Close();
  });
  // The first entry is none and is skipped, so e1 is the result; e2 goes to Ignore, and agg
  // returns only after the close.
  EXPECT_EQ(agg(queue), e1);
  producer.join();
}

TEST(JoinHandlers, CallsEachInListOrder) {
  std::vector<int> calls;
  const core::Error e = core::New("x");
  // The joined handler is called at once with e; each handler records a positive number only when
  // it received e, so {1, 2} shows both got the same error in list order.
  JoinHandlers({[&](const core::Error& got) { calls.push_back(got == e ? 1 : -1); },
                [&](const core::Error& got) { calls.push_back(got == e ? 2 : -2); }})(e);
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace errh
