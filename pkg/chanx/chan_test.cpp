/*
 * Tests Chan, its readiness watches and Trigger. The cases cover ordering and draining of a
 * buffered queue, hand-over at capacity 0, and the release of blocked pushes and pops by
 * cancellation or by Close. They also check exactly-once delivery with several producers and
 * consumers, including receivers that select over two queues and a context through Ready, WaitAny
 * and Poll.
 */
#include "pkg/chanx/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/chanx/trigger.h"
#include "testing/error_matchers.h"

namespace chanx {
namespace {

const core::Context kBg = core::Context::Background();

TEST(Chan, BufferedKeepsOrderAndDrainsAfterClose) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TryPush(1));
  EXPECT_TRUE(ch.TryPush(2));
  EXPECT_FALSE(ch.TryPush(3));  // full
  ch.Close();
  // After Close, Push returns kClosed without waiting, while the two queued values can still be
  // popped.
  EXPECT_EQ(ch.Push(kBg, 4), kClosed);
  EXPECT_EQ(*ch.Pop(kBg), 1);
  EXPECT_EQ(*ch.TryPop(), 2);
  EXPECT_FALSE(ch.TryPop());
  EXPECT_EQ(ch.Pop(kBg).error(), kClosed);
}

TEST(Chan, HandOverWaitsForReceiver) {
  Chan<std::string> ch(0);
  // With capacity 0, items_.size() >= cap_ always holds, so TryPush never queues.
  EXPECT_FALSE(ch.TryPush("x"));
  std::atomic<bool> returned{false};
  core::Error err = core::New("unset");
  std::thread sender([&] {
    err = ch.Push(kBg, "hello");
    returned = true;
  });
  auto got = ch.Pop(kBg);
  sender.join();
  // Pop marks the hand-over slot taken and notifies, which is what lets the sender's Push return.
  EXPECT_TRUE(returned);
  EXPECT_OK(err);
  EXPECT_EQ(*got, "hello");
  EXPECT_EQ(ch.Size(), 0u);
}

TEST(Chan, ContextEndsBlockedPushAndPop) {
  Chan<int> full(1);
  ASSERT_TRUE(full.TryPush(1));
  Chan<int> handover(0);
  Chan<int> empty(1);
  auto [ctx, cancel] = core::WithCancel(kBg);
  core::Error push_err, handover_err, pop_err;
  std::thread t1([&] { push_err = full.Push(ctx, 2); });
  std::thread t2([&] { handover_err = handover.Push(ctx, 3); });
  std::thread t3([&] { pop_err = empty.Pop(ctx).error(); });
  // Cancellation may come before a thread blocks; each wait predicate checks ctx.Done().Fired(),
  // so the outcome is the same either way.
  cancel();
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(push_err, core::kCanceled);
  EXPECT_EQ(handover_err, core::kCanceled);
  EXPECT_EQ(pop_err, core::kCanceled);
  EXPECT_EQ(full.Size(), 1u);
  EXPECT_FALSE(handover.TryPop());  // a withdrawn hand-over is not delivered
}

TEST(Chan, CloseReleasesWaitingSendersAndReceivers) {
  Chan<int> handover(0);
  Chan<int> empty(1);
  core::Error send_err, recv_err;
  std::thread s([&] { send_err = handover.Push(kBg, 1); });
  std::thread r([&] { recv_err = empty.Pop(kBg).error(); });
  while (handover.Size() == 0) std::this_thread::yield();
  handover.Close();
  empty.Close();
  s.join();
  r.join();
  EXPECT_EQ(send_err, kClosed);
  EXPECT_EQ(recv_err, kClosed);
}

TEST(Chan, ManyProducersAndConsumersDeliverEveryValueOnce) {
  // Runs the same load through a hand-over queue, a one-slot queue and a roomy one.
  for (size_t cap : {0u, 1u, 16u}) {
    Chan<int> ch(cap);
    constexpr int kPerProducer = 500;
    std::vector<std::thread> producers;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&] {
        for (int i = 1; i <= kPerProducer; ++i) ASSERT_OK(ch.Push(kBg, i));
      });
    }
    std::vector<std::thread> consumers;
    for (int c = 0; c < 3; ++c) {
      consumers.emplace_back([&] {
        while (true) {
          auto v = ch.Pop(kBg);
          if (!v.ok()) return;
          sum += *v;
          ++count;
        }
      });
    }
    for (auto& t : producers) t.join();
    ch.Close();
    for (auto& t : consumers) t.join();
    EXPECT_EQ(count.load(), 4 * kPerProducer) << "capacity " << cap;
    // Each producer sends 1..500, so the four together sum to 4 * 500 * 501 / 2 = 501000; a lost
    // or duplicated value changes the count or the sum.
    EXPECT_EQ(sum.load(), 4L * kPerProducer * (kPerProducer + 1) / 2) << "capacity " << cap;
  }
}

TEST(Chan, ReadyFiresWhenAPollWouldNotComeBackEmpty) {
  Chan<int> buffered(2);
  Watch idle = buffered.Ready();
  ASSERT_NE(idle.signal(), nullptr);
  EXPECT_FALSE(idle.signal()->Fired());
  EXPECT_FALSE(buffered.Poll());
  ASSERT_TRUE(buffered.TryPush(1));
  // TryPush fires the armed watches through FireWatches before it returns.
  EXPECT_TRUE(idle.signal()->Fired());
  EXPECT_TRUE(buffered.Ready().signal()->Fired()) << "a value is queued now";
  EXPECT_EQ(**buffered.Poll(), 1);
  EXPECT_FALSE(buffered.Poll());

  // A hand-over sender that waits makes the queue ready; polling takes its value.
  Chan<int> handover(0);
  Watch w = handover.Ready();
  core::Error sent = core::New("unset");
  std::thread sender([&] { sent = handover.Push(kBg, 7); });
  // The signal fires once the sender's slot is queued; Poll then takes the slot and marks it
  // taken, which releases Push.
  w.signal()->Wait();
  EXPECT_EQ(**handover.Poll(), 7);
  sender.join();
  EXPECT_OK(sent);

  // Closing makes it ready for good; queued values come first, then kClosed.
  Watch on_close = buffered.Ready();
  ASSERT_TRUE(buffered.TryPush(2));
  buffered.Close();
  EXPECT_TRUE(on_close.signal()->Fired());
  EXPECT_EQ(**buffered.Poll(), 2);
  // A closed queue stays ready, so a fresh watch is fired at once.
  EXPECT_TRUE(buffered.Ready().signal()->Fired());
  auto closed = buffered.Poll();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->error(), kClosed);
}

TEST(Chan, WithdrawnWatchIsNeverFired) {
  Chan<int> ch(1);
  Watch w = ch.Ready();
  // Kept so the test can check, after the watch is withdrawn, that the push below does not fire
  // it.
  const core::Signal armed = *w.signal();
  // Reset runs the withdraw callback, which erases the signal from the queue's watches_.
  w.Reset();
  EXPECT_EQ(w.signal(), nullptr);
  Watch moved_from = ch.Ready();
  const core::Signal kept = *moved_from.signal();
  // The move hands over the withdraw callback and the armed flag, so destroying moved_from later
  // withdraws nothing.
  Watch moved_to = std::move(moved_from);
  EXPECT_EQ(moved_from.signal(), nullptr);
  ASSERT_TRUE(ch.TryPush(1));
  EXPECT_FALSE(armed.Fired());
  EXPECT_TRUE(kept.Fired()) << "moving a watch keeps it armed";
  EXPECT_EQ(Watch().signal(), nullptr);
}

// Receivers that wait on two queues and a context at once, as loops do, see every value
// exactly once, however the pushes, closes and competing receivers interleave; a wake-up lost
// between arming and waiting would hang the test.
TEST(Chan, SelectingReceiversSeeEveryValueOnce) {
  constexpr int kPerProducer = 400;
  for (size_t cap : {0u, 1u, 8u}) {
    Chan<int> a(cap), b(cap);
    auto [ctx, cancel] = core::WithCancel(kBg);
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    auto receive = [&] {
      bool a_open = true, b_open = true;
      while (a_open || b_open) {
        Watch wa = a_open ? a.Ready() : Watch();
        Watch wb = b_open ? b.Ready() : Watch();
        // WaitAny returns the index of the first fired signal: 0 and 1 are the queues and 2 is the
        // context; the null entry of a closed queue is skipped.
        const int which = core::WaitAny({wa.signal(), wb.signal(), &ctx.Done()});
        if (which == 2) return;
        Chan<int>& ch = which == 0 ? a : b;
        std::optional<core::Result<int>> got = ch.Poll();
        if (!got) continue;  // another receiver was first
        if (!got->ok()) {
          ASSERT_EQ(got->error(), kClosed);
          (which == 0 ? a_open : b_open) = false;
          continue;
        }
        sum += **got;
        ++count;
      }
    };
    std::vector<std::thread> receivers;
    for (int r = 0; r < 3; ++r) receivers.emplace_back(receive);
    std::vector<std::thread> producers;
    for (Chan<int>* ch : {&a, &b, &a, &b}) {
      producers.emplace_back([ch] {
        for (int i = 1; i <= kPerProducer; ++i) ASSERT_OK(ch->Push(kBg, i));
      });
    }
    for (auto& t : producers) t.join();
    a.Close();
    b.Close();
    for (auto& t : receivers) t.join();
    EXPECT_EQ(count.load(), 4 * kPerProducer) << "capacity " << cap;
    EXPECT_EQ(sum.load(), 4L * kPerProducer * (kPerProducer + 1) / 2) << "capacity " << cap;

    // A receiver waiting on quiet queues is released by its context.
    Chan<int> quiet(cap);
    std::thread waiter([&] {
      Watch w = quiet.Ready();
      // The quiet queue never gets a value, so only the context at index 1 can fire.
      EXPECT_EQ(core::WaitAny({w.signal(), &ctx.Done()}), 1);
    });
    cancel();
    waiter.join();
  }
}

TEST(Trigger, CoalescesNotificationsAndHonoursContext) {
  Trigger t;
  t.Notify();
  t.Notify();
  EXPECT_OK(t.Wait(kBg));
  // The two Notify calls coalesced into one pending flag, and Wait took it.
  EXPECT_FALSE(t.TryTake());
  auto [ctx, cancel] = core::WithCancel(kBg);
  // Whether this thread starts waiting before or after cancel, Wait returns the context's error,
  // because nothing is pending.
  std::thread waiter([&] { EXPECT_EQ(t.Wait(ctx), core::kCanceled); });
  cancel();
  waiter.join();
  std::thread notified([&] { EXPECT_OK(t.Wait(kBg)); });
  t.Notify();
  notified.join();
}

}  // namespace
}  // namespace chanx
