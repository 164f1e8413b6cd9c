// Costs of context derivation and cancellation. Cancellation runs by callbacks, so the thread
// count of the process must not grow with the number of live contexts.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <chrono>
#include <vector>

#include "pkg/clocking/fake_clock.h"
#include "pkg/context/cancelctx/cancelctx.h"
#include "pkg/context/cleanupctx/cleanupctx.h"
#include "pkg/core/context.h"

namespace {

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

void BM_ChildCreateAndCancel(benchmark::State& state) {
  auto [parent, cancel_parent] = core::WithCancel(core::Context::Background());
  for (auto _ : state) {
    auto [child, cancel] = core::WithCancel(parent);
    cancel();
    benchmark::DoNotOptimize(child);
  }
  cancel_parent();
}
BENCHMARK(BM_ChildCreateAndCancel);

void BM_ChildOfBackgroundCreateAndCancel(benchmark::State& state) {
  for (auto _ : state) {
    auto [child, cancel] = core::WithCancel(core::Context::Background());
    cancel();
    benchmark::DoNotOptimize(child);
  }
}
BENCHMARK(BM_ChildOfBackgroundCreateAndCancel);

void BM_TimeoutChildCreateAndCancel(benchmark::State& state) {
  auto [parent, cancel_parent] = core::WithCancel(core::Context::Background());
  for (auto _ : state) {
    auto [child, cancel] = core::WithTimeout(parent, std::chrono::hours(1));
    cancel();
    benchmark::DoNotOptimize(child);
  }
  cancel_parent();
}
BENCHMARK(BM_TimeoutChildCreateAndCancel);

// A parent with `range(0)` live descendants: a tree of plain, cancel-cause, cleanup and
// deadline contexts, 100 children per node. Measures the cancel of the root.
void BM_CancelParentWithDescendants(benchmark::State& state) {
  const int total = static_cast<int>(state.range(0));
  clocking::FakeClock clock;
  int threads_before = ThreadCount();
  int threads_with_tree = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto root = core::WithCancel(core::Context::Background());
    std::vector<core::Context> keep;
    std::vector<core::CancelFunc> cancels;
    std::vector<cleanupctx::Result> cleanups;
    keep.reserve(total);
    std::vector<core::Context> level = {root.ctx};
    int made = 0;
    while (made < total) {
      std::vector<core::Context> next;
      for (const core::Context& p : level) {
        for (int i = 0; i < 100 && made < total; ++i, ++made) {
          switch (made % 4) {
            case 0: {
              auto c = core::WithCancel(p);
              next.push_back(c.ctx);
              cancels.push_back(c.cancel);
              break;
            }
            case 1: {
              auto c = cancelctx::New(p);
              next.push_back(c.ctx);
              cancels.push_back(c.cancel);
              break;
            }
            case 2: {
              auto c = cleanupctx::New(p, std::chrono::seconds(30), &clock);
              next.push_back(c.ctx);
              cleanups.push_back(c);
              break;
            }
            default: {
              auto c = core::WithTimeout(p, std::chrono::hours(1), &clock);
              next.push_back(c.ctx);
              cancels.push_back(c.cancel);
              break;
            }
          }
        }
        if (made >= total) break;
      }
      for (auto& c : next) keep.push_back(c);
      level = std::move(next);
    }
    threads_with_tree = ThreadCount();
    state.ResumeTiming();

    root.cancel();

    state.PauseTiming();
    for (const auto& c : keep) {
      if (!c.Done().Fired()) state.SkipWithError("a descendant did not end");
    }
    for (auto& c : cleanups) c.cancel();
    for (auto& c : cancels) c();
    state.ResumeTiming();
  }
  state.counters["threads_before"] = threads_before;
  state.counters["threads_with_tree"] = threads_with_tree;
  state.counters["threads_after"] = ThreadCount();
}
BENCHMARK(BM_CancelParentWithDescendants)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
