/*
 * Tests the context tree: background never ends, cancellation reaches only descendants, late
 * children take an ended parent's error and cause at once, values resolve innermost first, expiry
 * holds its timer only while running, dropped children free themselves, and concurrent cancels all
 * end with kCanceled.
 */
#include "pkg/core/context.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/error_matchers.h"

namespace core {
namespace {

using namespace std::chrono_literals;

// Keys are compared by address, so these two are distinct even if their types matched.
const ContextKey<std::string> kName;
const ContextKey<int> kNumber;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done().Fired());
  EXPECT_OK(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_EQ(bg.Value(kName), nullptr);
  // A default-constructed Context uses the same background node, hence the same Done signal.
  EXPECT_TRUE(Context().Done() == bg.Done());
}

TEST(Context, CancelPropagatesToDescendantsOnly) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The grandchild derives through a value node, which forwards its parent's Done, so cancelling
  // `child` still reaches it.
  auto [grandchild, cancel_grandchild] = WithCancel(WithValue(child, kNumber, 1));
  auto [sibling, cancel_sibling] = WithCancel(Context::Background());

  cancel_child();
  EXPECT_TRUE(child.Done().Fired());
  EXPECT_TRUE(grandchild.Done().Fired());
  EXPECT_TRUE(Is(grandchild.Err(), kCanceled));
  EXPECT_FALSE(parent.Done().Fired());
  EXPECT_EQ(child.Err().text(), "context canceled");

  cancel_parent();
  // The second call returns early because the node's error is already set.
  cancel_parent();  // again: nothing
  EXPECT_TRUE(parent.Done().Fired());
  EXPECT_FALSE(sibling.Done().Fired());
  cancel_sibling();
  cancel_grandchild();
}

TEST(Context, ChildOfEndedParentEndsAtOnceWithParentErrorAndCause) {
  auto [parent, cancel] = WithCancelCause(Context::Background());
  Error cause = New("heartbeats failed");
  cancel(cause);
  // The parent has already ended when this child attaches, so it ends at once with kCanceled and
  // the parent's cause.
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done().Fired());
  EXPECT_EQ(child.Err(), kCanceled);
  EXPECT_EQ(child.Cause(), cause);
  cancel_child();
}

// The error of a context is only ever the standard cancellation or deadline error; the cause
// given to a cancel-cause context is read apart, by the context and every descendant.
TEST(Context, ErrorAndCauseAreTwoThings) {
  // Nothing measures this deadline here; only an explicit expire call ends the parent.
  const TimePoint at = TimePoint() + std::chrono::hours(1);
  // Captured by reference in the case table and reassigned on every round, so the last case
  // expires the parent built in that same round.
  CancelFunc expire_parent;
  const Error cause = New("shutdown requested");
  struct Case {
    const char* name;
    std::function<void(const CancelCauseFunc&, const CancelFunc&)> end;
    Error want_err, want_cause;
  };
  // An empty `want_err` means the chain is expected to still be running.
  const std::vector<Case> cases = {
      {"running", [](auto&, auto&) {}, Error(), Error()},
      {"cancelled with a cause", [&](auto& c, auto&) { c(cause); }, kCanceled, cause},
      {"first cause wins",
       [&](auto& c, auto&) {
         c(cause);
         // Ignored: only the first cancellation counts, so the cause stays "shutdown requested".
         c(New("second"));
       },
       kCanceled, cause},
      {"empty cause", [](auto& c, auto&) { c(Error()); }, kCanceled, kCanceled},
      {"parent cancelled plainly", [](auto&, auto& p) { p(); }, kCanceled, kCanceled},
      {"parent past its deadline", [&](auto&, auto&) { expire_parent(); }, kDeadlineExceeded,
       kDeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round builds a fresh chain: expiry parent, cancel-cause ctx, value node, cancel child,
    // and an expiry child with a later deadline.
    auto [parent, cancel_parent, expire, keep] = WithExpiry(Context::Background(), at);
    expire_parent = expire;
    auto [ctx, cancel] = WithCancelCause(parent);
    Context with_value = WithValue(ctx, kNumber, 1);
    auto [child, cancel_child] = WithCancel(with_value);
    auto [timed, cancel_timed, expire_timed, keep_timed] = WithExpiry(child, at + 1h);
    c.end(cancel, cancel_parent);
    // Done must have fired exactly when an error is expected, for every context below the
    // cancel-cause one.
    for (const Context& x : {ctx, with_value, child, timed}) {
      EXPECT_EQ(x.Done().Fired(), bool(c.want_err));
      EXPECT_EQ(x.Err(), c.want_err) << x.Err().text();
      EXPECT_EQ(x.Cause(), c.want_cause) << x.Cause().text();
    }
    // A child made after the end takes both at once.
    auto [late, cancel_late] = WithCancel(timed);
    EXPECT_EQ(late.Err(), c.want_err);
    EXPECT_EQ(late.Cause(), c.want_cause);
    // Ends whatever is still running so that each round leaves no live registrations.
    for (auto* f : {&cancel_late, &cancel_timed, &cancel_child, &cancel_parent}) (*f)();
    cancel(Error());
  }
}

TEST(Context, ValuesInnermostWinsAndSurviveDerivation) {
  Context c1 = WithValue(Context::Background(), kName, std::string("outer"));
  Context c2 = WithValue(c1, kNumber, 7);
  auto [c3, cancel] = WithCancel(c2);
  Context c4 = WithValue(c3, kName, std::string("inner"));
  ASSERT_NE(c4.Value(kName), nullptr);
  EXPECT_EQ(*c4.Value(kName), "inner");
  EXPECT_EQ(*c3.Value(kName), "outer");
  EXPECT_EQ(*c4.Value(kNumber), 7);
  cancel();
  EXPECT_TRUE(c4.Done().Fired());
}

TEST(Context, ExpiryEndsWithDeadlineExceededAndHoldsItsTimerOnlyWhileRunning) {
  const TimePoint at = TimePoint() + std::chrono::hours(1);
  // Any shared pointer serves as the timer; `held` shows whether the context still keeps it.
  auto timer = std::make_shared<int>(0);
  std::weak_ptr<int> held = timer;
  WithExpiryResult exp = WithExpiry(Context::Background(), at);
  EXPECT_EQ(exp.ctx.Deadline(), at);
  exp.keep(std::move(timer));
  EXPECT_FALSE(held.expired()) << "kept while the context runs";
  auto [child, cancel_child] = WithCancel(exp.ctx);
  // Expiry ends the context with kDeadlineExceeded and releases the timer it kept.
  exp.expire();
  EXPECT_EQ(exp.ctx.Err(), kDeadlineExceeded);
  EXPECT_EQ(child.Err(), kDeadlineExceeded);
  EXPECT_TRUE(held.expired()) << "dropped when the context ends";
  exp.cancel();
  EXPECT_EQ(exp.ctx.Err(), kDeadlineExceeded) << "the first end counts";
  cancel_child();

  // A timer handed over after the end is dropped at once; expire and keep do not hold the
  // context.
  WithExpiryResult gone = WithExpiry(Context::Background(), at);
  std::weak_ptr<const ContextNode> node = gone.ctx.node();
  gone.cancel();
  auto late = std::make_shared<int>(0);
  std::weak_ptr<int> late_held = late;
  // The context has already ended, so SetTimer drops the timer at once.
  gone.keep(std::move(late));
  EXPECT_TRUE(late_held.expired());
  gone.ctx = Context();
  gone.cancel = nullptr;
  // `expire` and `keep` hold the node only weakly, so clearing `ctx` and `cancel` frees it.
  EXPECT_TRUE(node.expired());
  // The weak lock fails, so this call does nothing.
  gone.expire();  // nothing left to end
}

TEST(Context, DroppedChildUnregistersFromParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  std::weak_ptr<const ContextNode> weak;
  {
    auto [child, cancel_child] = WithCancel(parent);
    // The parent's signal holds this node only weakly, so leaving the scope frees it.
    weak = child.node();
  }
  EXPECT_TRUE(weak.expired());
  cancel();
}

TEST(Context, ConcurrentCancelsFromManyThreads) {
  // Twenty rounds vary how sixteen child cancels interleave with the root cancel.
  for (int round = 0; round < 20; ++round) {
    auto [root, cancel_root] = WithCancel(Context::Background());
    std::vector<WithCancelResult> children;
    for (int i = 0; i < 16; ++i) children.push_back(WithCancel(root));
    std::vector<std::thread> threads;
    for (auto& c : children) threads.emplace_back([&c] { c.cancel(); });
    threads.emplace_back([&] { cancel_root(); });
    for (auto& t : threads) t.join();
    for (auto& c : children) {
      EXPECT_TRUE(c.ctx.Done().Fired());
      // Both the child's own cancel and the root's cancel end it with kCanceled, so the result is
      // the same whichever runs first.
      EXPECT_EQ(c.ctx.Err(), kCanceled);
    }
  }
}

}  // namespace
}  // namespace core
