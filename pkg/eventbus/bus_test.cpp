/*
 * Tests the event bus: routing by run-time type and by a key the record chooses, sequential
 * delivery stopping at the first error, concurrent delivery running every callback, subscription
 * lifetimes (scope of the handle, repeated unsubscribe, outliving the bus), and changes to
 * subscriptions made inside a callback and from many threads.
 */
#include "pkg/eventbus/bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/error_matchers.h"

namespace eventbus {
namespace {

struct Created {
  std::string name;
};
struct Deleted {};
struct Other {};

// A record that chooses its own key.
struct Keyed : TypeProvider {
  // This identity key replaces the typeid key of Keyed, so Keyed events route only under it.
  Type EventType() const override { return Type::WithIdentity(std::string("keyed")); }
};

// A callback that does nothing, for subscriptions whose calls are not counted.
core::Error Ok(const core::Context&, const Event&) { return {}; }

TEST(Bus, PublishWithoutSubscribersCallsNothing) {
  auto bus = New();
  EXPECT_OK(bus->Publish({}, Created{"x"}));
  // A default Event routes under the nil Type, which has no subscribers.
  EXPECT_OK(bus->Publish({}, Event()));
}

TEST(Bus, FirstFailingCallbackEndsTheDelivery) {
  auto bus = New();
  const core::Error e = core::New("subscriber broke");
  int calls = 0;
  // With three callbacks the second call fails and stops the delivery, so the third never runs and
  // calls ends at 2; failures_left lets that happen once.
  int failures_left = 1;
  std::vector<Subscription> subs;
  for (int i = 0; i < 3; ++i) {
    // Whichever callback runs second fails; the order of delivery is not fixed.
    subs.push_back(Subscribe<Created>(*bus, [&](const core::Context&, const Created&) {
      ++calls;
      if (calls == 2 && failures_left-- > 0) return e;
      return core::Error();
    }));
  }
  core::Error err = bus->Publish({}, Created{"x"});
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(err.text(), "failed to execute subscriber callback: subscriber broke");
  EXPECT_EQ(err.Unwrap(), e);
  EXPECT_TRUE(core::Is(err, e));
}

TEST(Bus, SameCallbackTwiceMakesTwoSubscriptions) {
  auto bus = New();
  int calls = 0;
  Subscriber count = [&](const core::Context&, const Event&) {
    ++calls;
    return core::Error();
  };
  auto source = bus->On({TypeFor<Created>()});
  Subscription first = source->Subscribe(count);
  // One std::function subscribed twice gives two cells, so one publish counts 2.
  Subscription second = source->Subscribe(count);
  EXPECT_OK(bus->Publish({}, Created{}));
  EXPECT_EQ(calls, 2);

  first.Unsubscribe();
  first.Unsubscribe();  // harmless
  EXPECT_OK(bus->Publish({}, Created{}));
  // Unsubscribing first leaves second alone, so one more publish counts just 1.
  EXPECT_EQ(calls, 3);
}

TEST(Bus, OneSubscriptionOverSeveralKeys) {
  auto bus = New();
  std::vector<std::string> got;
  Subscription sub =
      bus->On({TypeFor<Created>(), TypeFor<Deleted>()})
          ->Subscribe([&](const core::Context&, const Event& ev) {
            // One callback serves both keys, so it tells the events apart by As; Other has no
            // subscriber and adds nothing.
            got.push_back(ev.As<Created>() ? "created" : ev.As<Deleted>() ? "deleted" : "?");
            return core::Error();
          });
  EXPECT_OK(bus->Publish({}, Created{}));
  EXPECT_OK(bus->Publish({}, Deleted{}));
  EXPECT_OK(bus->Publish({}, Other{}));
  EXPECT_EQ(got, (std::vector<std::string>{"created", "deleted"}));

  sub.Unsubscribe();
  EXPECT_OK(bus->Publish({}, Created{}));
  EXPECT_OK(bus->Publish({}, Deleted{}));
  // Unsubscribe removed the cell under both keys, so neither publish reaches it.
  EXPECT_EQ(got.size(), 2u);
}

TEST(Bus, EmptyKeyListSubscribesToNothing) {
  auto bus = New();
  int calls = 0;
  // With no keys the cell is inserted nowhere, so no publish reaches it.
  Subscription sub = bus->On({})->Subscribe([&](const core::Context&, const Event&) {
    ++calls;
    return core::Error();
  });
  EXPECT_OK(bus->Publish({}, Created{}));
  EXPECT_OK(bus->Publish({}, Event()));
  sub.Unsubscribe();
  EXPECT_EQ(calls, 0);
}

TEST(Bus, RoutingByRunTimeTypeAndByOwnKey) {
  auto bus = New();
  std::string name;
  int keyed = 0;
  Subscription a = Subscribe<Created>(*bus, [&](const core::Context&, const Created& c) {
    name = c.name;
    return core::Error();
  });
  Subscription b = Subscribe<Keyed>(*bus, [&](const core::Context&, const Keyed&) {
    ++keyed;
    return core::Error();
  });
  EXPECT_OK(bus->Publish({}, Created{"tenant-1"}));
  EXPECT_OK(bus->Publish({}, Keyed{}));
  EXPECT_EQ(name, "tenant-1");
  EXPECT_EQ(keyed, 1);
  // A key with the same identity routes to the same subscribers.
  EXPECT_EQ(TypeOf(Keyed{}), Type::WithIdentity(std::string("keyed")));
  // The own key differs from the typeid key, so a subscription under typeid(Keyed) would not see
  // these events.
  EXPECT_FALSE(TypeOf(Keyed{}) == Type::Of(typeid(Keyed)));
}

TEST(Bus, CallbackMayPublishSubscribeAndUnsubscribeDuringDelivery) {
  auto bus = New();
  std::vector<std::string> got;
  Subscription late;
  Subscription inner = Subscribe<Deleted>(*bus, [&](const core::Context&, const Deleted&) {
    got.push_back("deleted");
    return core::Error();
  });
  Subscription outer = Subscribe<Created>(*bus, [&](const core::Context& ctx, const Created&) {
    got.push_back("created");
    late = Subscribe<Created>(*bus, [&](const core::Context&, const Created&) {
      got.push_back("late");
      return core::Error();
    });
    // inner is cancelled before the nested publish below, so Deleted reaches nobody and got holds
    // no "deleted".
    inner.Unsubscribe();
    // Publishing and subscribing here happen while the outer Publish is delivering; they work
    // because the table lock is not held during callbacks.
    return bus->Publish(ctx, Deleted{});
  });
  EXPECT_OK(bus->Publish({}, Created{}));
  // The subscription added during the delivery was not part of it.
  EXPECT_EQ(got, (std::vector<std::string>{"created"}));
}

TEST(Bus, SubscriptionEndsWithItsHandleAndMayOutliveTheBus) {
  auto bus = New();
  int calls = 0;
  {
    Subscription sub = Subscribe<Created>(*bus, [&](const core::Context&, const Created&) {
      ++calls;
      return core::Error();
    });
    EXPECT_OK(bus->Publish({}, Created{}));
  }
  // The handle left scope, which ended the subscription, so this publish is not counted and calls
  // stays 1.
  EXPECT_OK(bus->Publish({}, Created{}));
  EXPECT_EQ(calls, 1);

  Subscription outlives = bus->On({TypeFor<Created>()})->Subscribe(Ok);
  // Releasing the bus frees the table; the handle's weak reference then finds nothing, so
  // Unsubscribe does nothing.
  bus.reset();
  outlives.Unsubscribe();
}

TEST(Bus, PublishersOnManyThreads) {
  auto bus = New();
  std::atomic<int> calls = 0;
  Subscription sub = Subscribe<Created>(*bus, [&](const core::Context&, const Created&) {
    ++calls;
    return core::Error();
  });
  std::vector<std::thread> publishers;
  for (int i = 0; i < 4; ++i) {
    publishers.emplace_back([&] {
      for (int j = 0; j < 100; ++j) {
        EXPECT_OK(bus->Publish({}, Created{}));
        // Each loop subscribes and drops a callback while other threads publish; only sub counts,
        // so 4 threads by 100 publishes give 400.
        Subscription churn = bus->On({TypeFor<Created>()})->Subscribe(Ok);
      }
    });
  }
  for (auto& t : publishers) t.join();
  EXPECT_EQ(calls, 400);
}

TEST(Bus, ConcurrentDeliveryRunsEveryCallbackAndReturnsAnError) {
  auto bus = New();
  const core::Error e = core::New("broke");
  std::atomic<int> calls = 0;
  std::vector<Subscription> subs;
  for (int i = 0; i < 3; ++i) {
    // The second callback fails, yet the concurrent writer still runs all three.
    subs.push_back(Subscribe<Created>(*bus, [&, i](const core::Context&, const Created&) {
      ++calls;
      return i == 1 ? e : core::Error();
    }));
  }
  core::Error err = bus->Concurrently()->Publish({}, Created{});
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(err.text(), "failed to execute subscriber callback: broke");
  // The concurrent writer shares the subscriptions of the bus.
  subs.clear();
  // With every handle dropped, no subscriber is left under Created.
  EXPECT_OK(bus->Concurrently()->Publish({}, Created{}));
}

TEST(Type, String) {
  EXPECT_EQ(Type::WithIdentity(7).String(), "7");
  // A typeid key prints the demangled type name, anonymous namespace included.
  EXPECT_EQ(Type::Of(typeid(Created)).String(), "eventbus::(anonymous namespace)::Created");
  EXPECT_EQ(Type().String(), "<nil>");
  EXPECT_EQ(TypeOf(Event()), Type());
}

}  // namespace
}  // namespace eventbus
