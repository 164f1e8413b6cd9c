// Ending a statement's context on a server whose main process does not run: the server's kernel
// takes the cancel request's connection and a new session's connect, and nothing ever answers
// them. The thread that ends the context (a caller's, the timer thread at a deadline) goes on at
// once, the statement returns the context's error within the cancel's own bound, and its
// connection is not lent again.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "connector/internal/database/conn.h"
#include "connector/internal/database/open.h"
#include "connector/internal/database/pool.h"
#include "pkg/clocking/deadline.h"
#include "testing/error_matchers.h"
#include "testing/pg/paused_postmaster.h"
#include "testing/pg/pg_server.h"

namespace database {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// What the statement may take after its context ended: the cancel's bound, the answer's, and
// room for a slow machine.
constexpr auto kFrozenReturnBound = Conn::kCancelBound + Conn::kAnswerBound + 1500ms;
// When the contexts end, from the server's freeze.
constexpr auto kFrozenEndAfter = 500ms;

TEST(FrozenServerTest, AnEndedContextNeverWaitsForTheServer) {
  auto server = tmtest::PgServer::Start();
  ASSERT_OK(server);
  const core::Context bg = core::Context::Background();

  struct Case {
    std::string name;
    // Whether the pool holds an open session when the server freezes (else the statement
    // waits in the connect of a new one).
    bool session_open;
    // Ends the statement's context: by a caller's cancel or by a deadline (the timer thread).
    bool by_deadline;
  };
  const std::vector<Case> cases = {
      {"a caller cancels a running statement", true, false},
      {"a deadline ends a running statement", true, true},
      {"a caller cancels a connect", false, false},
      {"a deadline ends a connect", false, true},
  };
  std::vector<std::shared_ptr<Pool>> pools;
  for (const Case& c : cases) {
    Options opts = (*server)->Options();
    auto pool =
        c.session_open
            ? Open(bg, opts, false)
            : core::Result<std::shared_ptr<Pool>>(Pool::Create(
                  ConnectParams{opts.host, opts.port, opts.username, opts.password, opts.name}, {},
                  nullptr, *clocking::Real()));
    ASSERT_OK(pool);
    pools.push_back(*pool);
  }

  struct Outcome {
    core::Error err;
    SteadyClock::duration after_end{};  // from the context's end to the statement's return
  };
  std::vector<std::future<Outcome>> outcomes;
  std::vector<core::CancelFunc> cancels;
  std::vector<std::future<SteadyClock::duration>> cancel_calls;
  std::future<SteadyClock::duration> probe;
  {
    auto paused = tmtest::PausedPostmaster::Pause((*server)->DataDir());
    ASSERT_OK(paused);
    const auto frozen_at = SteadyClock::now();
    for (size_t i = 0; i < cases.size(); ++i) {
      auto [ctx, cancel] =
          cases[i].by_deadline ? clocking::WithTimeout(bg, kFrozenEndAfter) : core::WithCancel(bg);
      cancels.push_back(cancel);
      outcomes.push_back(std::async(std::launch::async, [&pools, ctx = ctx, i, frozen_at] {
        auto r = pools[i]->Exec(ctx, "SELECT pg_sleep(60)", {});
        Outcome o{r.error()};
        // The end's moment as the context's own signal saw it.
        o.after_end = SteadyClock::now() - (frozen_at + kFrozenEndAfter);
        return o;
      }));
    }
    // A later timer of the same clock fires on time while the deadlines' cancels are under
    // way: the timer thread that ended them did not wait for the server.
    auto [later, later_cancel] = clocking::WithTimeout(bg, kFrozenEndAfter + 300ms);
    probe = std::async(std::launch::async, [later = later, frozen_at] {
      later.Done().Wait();
      return SteadyClock::now() - frozen_at;
    });
    std::this_thread::sleep_until(frozen_at + kFrozenEndAfter);
    for (size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].by_deadline) continue;
      cancel_calls.push_back(std::async(std::launch::async, [cancel = cancels[i]] {
        const auto start = SteadyClock::now();
        cancel();
        return SteadyClock::now() - start;
      }));
    }
    for (auto& call : cancel_calls) {
      ASSERT_EQ(call.wait_for(kFrozenReturnBound), std::future_status::ready)
          << "a cancel waits for the frozen server";
      EXPECT_LT(call.get(), 200ms) << "the thread that cancels waited for the server";
    }
    ASSERT_EQ(probe.wait_for(kFrozenReturnBound), std::future_status::ready)
        << "the timer thread waits for the frozen server";
    EXPECT_LT(probe.get(), kFrozenEndAfter + 300ms + 300ms) << "the timer thread was held";
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      ASSERT_EQ(outcomes[i].wait_for(kFrozenReturnBound), std::future_status::ready)
          << "the statement waits for the frozen server";
      Outcome o = outcomes[i].get();
      EXPECT_THAT(
          o.err, tmtest::ErrorIs(cases[i].by_deadline ? core::kDeadlineExceeded : core::kCanceled));
      EXPECT_LT(o.after_end, kFrozenReturnBound);
      // The abandoned session is closed, not lent again.
      EXPECT_EQ(pools[i]->stats().open, 0);
    }
    // Leaving the scope lets the server run again (also when an assertion above failed, so
    // that whatever still waits for it ends and its threads can be joined).
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_OK(pools[i]->Exec(bg, "SELECT 1", {})) << "the pool serves again";
    (void)pools[i]->Close();
  }
}

}  // namespace
}  // namespace database
