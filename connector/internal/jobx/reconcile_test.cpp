/*
 * Drives the reconcile loop with keyed test units whose life is noted in a journal, then checks
 * the order and counts of those entries. Units supplies the desired function and a factory per
 * key, with knobs to fail creations, set results and make a unit linger past its cancellation.
 * LoopRun runs the loop's job in a thread of its own and cancels it on destruction. Triggers go
 * through a queue with no room, so each Trigger call returns only once the loop has taken the
 * signal, which lets tests step the loop without sleeping.
 */
#include "connector/internal/jobx/reconcile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/error_matchers.h"
#include "testing/journal.h"
#include "testing/threads.h"

namespace jobx {
namespace {

using tmtest::Journal;

// Keyed units whose life is noted in a journal: "start k" (created), "cancel k" (its context
// ended), "return k", "close k". A unit ends by itself when the test finishes it, and with
// `linger` set it keeps running after its cancellation until finished.
class Units {
 public:
  Journal journal;

  // With ok set to false the desired function returns nullopt, which the loop treats as an unknown
  // set.
  void SetDesired(std::vector<std::string> keys, bool ok = true) {
    std::lock_guard lock(mu_);
    desired_ = std::move(keys);
    ok_ = ok;
  }
  void SetResult(const std::string& key, core::Error err) {
    std::lock_guard lock(mu_);
    results_[key] = std::move(err);
  }
  // The next `times` creations of the key fail and are journaled as "create failed k" instead of
  // "start k".
  void FailCreations(const std::string& key, int times) {
    std::lock_guard lock(mu_);
    failures_[key] = times;
  }
  // A lingering unit ignores its cancellation and returns only when Finish is called for its key.
  void Linger(const std::string& key) {
    std::lock_guard lock(mu_);
    linger_.insert(key);
  }
  void Finish(const std::string& key) { Release(key).Fire(); }
  int DesiredCalls() const { return desired_calls_; }

  DesiredFunc Desired() {
    return [this](const core::Context&) -> std::optional<std::vector<KeyedFactory>> {
      // Counted before the lock and the ok check, so calls that return nullopt are counted too.
      ++desired_calls_;
      std::lock_guard lock(mu_);
      if (!ok_) return std::nullopt;
      std::vector<KeyedFactory> out;
      // Each call builds new factories, so every reconcile hands the loop a fresh closure per key.
      for (const std::string& key : desired_) out.push_back({key, Factory(key)});
      return out;
    };
  }

 private:
  core::Signal Release(const std::string& key) {
    std::lock_guard lock(mu_);
    // try_emplace keeps an existing signal and default-constructs one only for a key not yet seen.
    auto [it, added] = release_.try_emplace(key);
    return it->second;
  }

  JobFactory Factory(const std::string& key) {
    return JobFactory([this, key](const core::Context&) -> core::Result<Created> {
      {
        std::lock_guard lock(mu_);
        // failures_[key] inserts zero for a key never set to fail, so such keys always create.
        if (failures_[key] > 0) {
          --failures_[key];
          journal.Add("create failed " + key);
          return core::New("cannot create " + key);
        }
        // A new signal per creation, so a Finish given to an earlier unit of the same key does not
        // end this one.
        release_[key] = core::Signal();
      }
      journal.Add("start " + key);
      Job job = [this, key](const core::Context& ctx) {
        // Fetched when the job starts, after the factory reset it, so this is the current
        // creation's signal.
        core::Signal release = Release(key);
        bool linger;
        core::Error result;
        {
          std::lock_guard lock(mu_);
          linger = linger_.count(key) > 0;
          result = results_[key];
        }
        // Journals "cancel k" when the unit's context ends, whether before or during the wait.
        core::Signal::Registration reg =
            ctx.Done().OnFire([this, key] { journal.Add("cancel " + key); });
        if (linger) {
          release.Wait();
        } else {
          // A non-lingering unit returns on Finish or on the end of its context, whichever comes
          // first.
          core::WaitAny({&release, &ctx.Done()});
        }
        // Dropping the registration before "return k" keeps a later cancellation from being
        // journaled after the return.
        reg.Reset();
        journal.Add("return " + key);
        return result;
      };
      iox::CloseFunc closer = [this, key] {
        journal.Add("close " + key);
        return core::Error();
      };
      return Created{job, closer};
    });
  }

  std::mutex mu_;
  std::vector<std::string> desired_;
  bool ok_ = true;
  std::map<std::string, core::Error> results_;
  std::map<std::string, int> failures_;
  std::set<std::string> linger_;
  std::map<std::string, core::Signal> release_;
  std::atomic<int> desired_calls_ = 0;
};

// Runs the loop's job in a thread of its own.
class LoopRun {
 public:
  // The loop runs under a child of parent, so Cancel ends the loop's context without ending the
  // caller's.
  LoopRun(Job job, const core::Context& parent) {
    auto [ctx, cancel] = core::WithCancel(parent);
    cancel_ = cancel;
    thread_ = std::thread([this, job = std::move(job), ctx = ctx] {
      result_ = job(ctx);
      done_.Fire();
    });
  }
  // Cancels before joining, so a test that stops early does not hang on a loop still waiting for
  // its context.
  ~LoopRun() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  void Cancel() { cancel_(); }
  core::Error Wait() {
    thread_.join();
    return result_;
  }
  // done_ fires only after result_ is stored; this check does not block.
  bool Returned() const { return done_.Fired(); }

 private:
  core::CancelFunc cancel_;
  std::thread thread_;
  core::Error result_;
  core::Signal done_;
};

// Hands one trigger to the loop; with a queue without room this returns once the loop has
// taken it.
void Trigger(TriggerQueue& trigger) { ASSERT_FALSE(trigger.Push({}, std::monostate{})); }

// Replacing a with c must cancel a, let it return and then close it, while b keeps its first unit.
TEST(Reconcile, StartsNewKeysAndStopsThoseNoLongerDesired) {
  Units units;
  units.SetDesired({"a", "b"});
  auto trigger = std::make_shared<TriggerQueue>(0);
  LoopRun loop(Reconcile().WithTrigger(trigger).For(units.Desired()), {});
  ASSERT_TRUE(units.journal.WaitFor("start a"));
  ASSERT_TRUE(units.journal.WaitFor("start b"));

  units.SetDesired({"b", "c"});
  Trigger(*trigger);
  ASSERT_TRUE(units.journal.WaitFor("close a"));
  ASSERT_TRUE(units.journal.WaitFor("start c"));
  const Journal& j = units.journal;
  EXPECT_LT(j.IndexOf("cancel a"), j.IndexOf("return a"));
  EXPECT_LT(j.IndexOf("return a"), j.IndexOf("close a"));
  EXPECT_EQ(j.Count("cancel b"), 0u);
  EXPECT_EQ(j.Count("start b"), 1u);

  // Ending the context stops b and c; the default aggregator ignores job errors, so the loop
  // returns no error.
  loop.Cancel();
  EXPECT_OK(loop.Wait());
  EXPECT_EQ(j.Count("close b"), 1u);
  EXPECT_EQ(j.Count("close c"), 1u);
}

TEST(Reconcile, UnknownDesiredSetChangesNothing) {
  Units units;
  units.SetDesired({"a"});
  auto trigger = std::make_shared<TriggerQueue>(0);
  LoopRun loop(Reconcile().WithTrigger(trigger).For(units.Desired()), {});
  ASSERT_TRUE(units.journal.WaitFor("start a"));

  units.SetDesired({"b"}, false);
  Trigger(*trigger);
  Trigger(*trigger);  // taken only after the first reconcile has finished
  // A nullopt desired set left the table as it was, so a kept running and b was never created.
  EXPECT_EQ(units.journal.Count("cancel a"), 0u);
  EXPECT_EQ(units.journal.Count("start b"), 0u);
  // One call at the start and at least one more for the triggers.
  EXPECT_GE(units.DesiredCalls(), 2);
}

TEST(Reconcile, UnitThatEndsByItselfComesBackOnlyAtTheNextTrigger) {
  Units units;
  units.SetDesired({"a", "x"});
  // k is desired only after the start, so its single planned failure happens on the trigger below.
  units.FailCreations("k", 1);
  auto trigger = std::make_shared<TriggerQueue>(0);
  LoopRun loop(Reconcile().WithTrigger(trigger).For(units.Desired()), {});
  ASSERT_TRUE(units.journal.WaitFor("start a"));
  units.SetDesired({"a", "x", "k"});
  Trigger(*trigger);
  ASSERT_TRUE(units.journal.WaitFor("create failed k"));

  // a ends by itself with an error; the default aggregator ignores it and the loop keeps running.
  units.SetResult("a", core::New("a broke"));
  units.Finish("a");
  ASSERT_TRUE(units.journal.WaitFor("close a"));
  units.Finish("x");
  ASSERT_TRUE(units.journal.WaitFor("close x"));
  // Exits cause no reconcile: neither the ended units nor the failed key were touched.
  EXPECT_EQ(units.journal.Count("start a"), 1u);
  EXPECT_EQ(units.journal.Count("start x"), 1u);
  EXPECT_EQ(units.journal.Count("start k"), 0u);

  // This reconcile restarts both ended keys and retries k, whose one failure is used up.
  Trigger(*trigger);
  ASSERT_TRUE(units.journal.WaitFor("start a", 2));
  ASSERT_TRUE(units.journal.WaitFor("start x", 2));
  ASSERT_TRUE(units.journal.WaitFor("start k"));
  EXPECT_EQ(units.journal.Count("create failed k"), 1u);
}

TEST(Reconcile, StoppingKeyDesiredAgainIsNotRestartedUntilItHasEnded) {
  Units units;
  units.SetDesired({"a"});
  units.Linger("a");
  auto trigger = std::make_shared<TriggerQueue>(0);
  LoopRun loop(Reconcile().WithTrigger(trigger).For(units.Desired()), {});
  ASSERT_TRUE(units.journal.WaitFor("start a"));

  units.SetDesired({});
  Trigger(*trigger);
  ASSERT_TRUE(units.journal.WaitFor("cancel a"));
  units.SetDesired({"a"});
  // The second trigger is taken only after the first one's reconcile, so the count below sees both
  // reconciles done while a still lingers in its stopping state.
  Trigger(*trigger);
  Trigger(*trigger);
  EXPECT_EQ(units.journal.Count("start a"), 1u);

  // Once a ends and is closed its key leaves the table, and the next reconcile starts a new unit.
  units.Finish("a");
  ASSERT_TRUE(units.journal.WaitFor("close a"));
  Trigger(*trigger);
  EXPECT_TRUE(units.journal.WaitFor("start a", 2));
  // Lets the second unit end so the loop can finish when LoopRun is destroyed.
  units.Finish("a");
}

TEST(Reconcile, EndOfContextWaitsForEveryUnitAndIgnoresTheirErrors) {
  // Compared at the end to check that every worker thread and the loop's thread were joined.
  const int before = tmtest::ThreadCount();
  Units units;
  units.SetDesired({"a", "b", "c"});
  for (const char* k : {"a", "b", "c"}) units.SetResult(k, core::New(std::string(k) + " broke"));
  units.Linger("b");
  auto trigger = std::make_shared<TriggerQueue>(0);
  LoopRun loop(Reconcile().WithTrigger(trigger).For(units.Desired()), {});
  ASSERT_TRUE(units.journal.WaitFor("start c"));

  // a and c return on cancellation, but b lingers, so the loop must keep waiting.
  loop.Cancel();
  ASSERT_TRUE(units.journal.WaitFor("close a"));
  ASSERT_TRUE(units.journal.WaitFor("close c"));
  // A trigger after the end is taken and causes no reconcile.
  const int calls = units.DesiredCalls();
  // The loop still takes triggers while b runs but skips the reconcile once its context has ended.
  Trigger(*trigger);
  EXPECT_EQ(units.DesiredCalls(), calls);
  EXPECT_FALSE(loop.Returned());

  units.Finish("b");
  // Each unit's error was ignored by the default aggregator.
  EXPECT_OK(loop.Wait());
  EXPECT_EQ(units.journal.Count("close b"), 1u);
  EXPECT_EQ(tmtest::ThreadCount(), before);
}

// With the context already ended and nothing desired, the loop returns no error at once, with or
// without a trigger queue.
TEST(Reconcile, EndsAtOnceWithoutUnitsAndWithoutTrigger) {
  Units units;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  EXPECT_OK(Reconcile().For(units.Desired())(ctx));
  EXPECT_FALSE(
      Reconcile().WithTrigger(std::make_shared<TriggerQueue>(1)).For(units.Desired())(ctx));
}

TEST(Reconcile, ClosedTriggerIsNoLongerWatched) {
  Units units;
  units.SetDesired({"a"});
  auto trigger = std::make_shared<TriggerQueue>(0);
  LoopRun loop(Reconcile().WithTrigger(trigger).For(units.Desired()), {});
  ASSERT_TRUE(units.journal.WaitFor("start a"));
  trigger->Close();
  // a's exit is still handled after the trigger has closed.
  units.Finish("a");
  ASSERT_TRUE(units.journal.WaitFor("close a"));
  loop.Cancel();
  EXPECT_OK(loop.Wait());
  // Only the reconcile at the start called the desired function.
  EXPECT_EQ(units.DesiredCalls(), 1);
}

TEST(Reconcile, FirstFactoryOfADuplicateKeyWinsAndAggregatorCollectsResults) {
  Journal journal;
  const core::Error e = core::New("first broke");
  auto factory = [&](std::string name, core::Error result) {
    return JobFactory([&journal, name, result](const core::Context&) -> core::Result<Created> {
      journal.Add("create " + name);
      return Created{[result](const core::Context&) { return result; }, iox::NopeClose};
    });
  };
  DesiredFunc desired = [&](const core::Context&) -> std::optional<std::vector<KeyedFactory>> {
    return std::vector<KeyedFactory>{{"k", factory("first", e)}, {"k", factory("second", {})}};
  };
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::vector<core::Error> collected;
  // Collect records each result and cancels the loop's context, so the loop ends after the first
  // exit; the result function reports no error.
  errh::Aggregator keep_all([&] {
    return errh::Collection{[&](const core::Error& err) {
                              collected.push_back(err);
                              cancel();
                            },
                            [] { return core::Error(); }};
  });
  EXPECT_OK(Reconcile().WithErrorAggregator(keep_all).For(desired)(ctx));
  // The second "k" found the key already in the table, so its factory was never called.
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"create first"}));
  EXPECT_EQ(collected, (std::vector<core::Error>{e}));
}

TEST(Reconcile, FaultsOfFactoriesAndUnitsAreRecovered) {
  std::atomic<int> creations = 0;
  DesiredFunc desired = [&](const core::Context&) -> std::optional<std::vector<KeyedFactory>> {
    JobFactory bad_factory([&](const core::Context&) -> core::Result<Created> {
      ++creations;
      throw std::runtime_error("factory boom");
    });
    Job bad_job = [](const core::Context&) -> core::Error { throw std::runtime_error("boom"); };
    return std::vector<KeyedFactory>{{"f", bad_factory}, {"j", ToFactory(bad_job)}};
  };
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::vector<std::string> collected;
  errh::Aggregator keep([&] {
    return errh::Collection{[&](const core::Error& err) {
                              collected.push_back(err.text());
                              cancel();
                            },
                            [] { return core::Error(); }};
  });
  EXPECT_OK(Reconcile().WithErrorAggregator(keep).For(desired)(ctx));
  // The default factory recovery turned the throw into a failed creation, and no trigger follows
  // to retry it.
  EXPECT_EQ(creations, 1);
  // The default job recovery turned the job's throw into this error, which reached the aggregator.
  EXPECT_EQ(collected, (std::vector<std::string>{"panic: boom"}));
}

}  // namespace
}  // namespace jobx
