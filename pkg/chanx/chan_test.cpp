#include "pkg/chanx/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/chanx/trigger.h"

namespace chanx {
namespace {

const core::Context kBg = core::Context::Background();

TEST(Chan, BufferedKeepsOrderAndDrainsAfterClose) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TryPush(1));
  EXPECT_TRUE(ch.TryPush(2));
  EXPECT_FALSE(ch.TryPush(3));  // full
  ch.Close();
  EXPECT_EQ(ch.Push(kBg, 4), kClosed);
  EXPECT_EQ(*ch.Pop(kBg), 1);
  EXPECT_EQ(*ch.TryPop(), 2);
  EXPECT_FALSE(ch.TryPop());
  EXPECT_EQ(ch.Pop(kBg).error(), kClosed);
}

TEST(Chan, HandOverWaitsForReceiver) {
  Chan<std::string> ch(0);
  EXPECT_FALSE(ch.TryPush("x"));
  std::atomic<bool> returned{false};
  core::Error err = core::New("unset");
  std::thread sender([&] {
    err = ch.Push(kBg, "hello");
    returned = true;
  });
  auto got = ch.Pop(kBg);
  sender.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(err.ok());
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
  for (size_t cap : {0u, 1u, 16u}) {
    Chan<int> ch(cap);
    constexpr int kPerProducer = 500;
    std::vector<std::thread> producers;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&] {
        for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(ch.Push(kBg, i).ok());
      });
    }
    std::vector<std::thread> consumers;
    for (int c = 0; c < 3; ++c) {
      consumers.emplace_back([&] {
        while (true) {
          auto v = ch.Pop(kBg);
          if (!v) return;
          sum += *v;
          ++count;
        }
      });
    }
    for (auto& t : producers) t.join();
    ch.Close();
    for (auto& t : consumers) t.join();
    EXPECT_EQ(count.load(), 4 * kPerProducer) << "capacity " << cap;
    EXPECT_EQ(sum.load(), 4L * kPerProducer * (kPerProducer + 1) / 2) << "capacity " << cap;
  }
}

TEST(Trigger, CoalescesNotificationsAndHonoursContext) {
  Trigger t;
  t.Notify();
  t.Notify();
  EXPECT_TRUE(t.Wait(kBg).ok());
  EXPECT_FALSE(t.TryTake());
  auto [ctx, cancel] = core::WithCancel(kBg);
  std::thread waiter([&] { EXPECT_EQ(t.Wait(ctx), core::kCanceled); });
  cancel();
  waiter.join();
  std::thread notified([&] { EXPECT_TRUE(t.Wait(kBg).ok()); });
  t.Notify();
  notified.join();
}

}  // namespace
}  // namespace chanx
