// Costs of context derivation and cancellation, each against a floor measured in the same run:
// the least a callback-based cancel can do (a node with a mutex, a list of children and a done
// flag; a child linked into its parent, and unlinked when it ends). Cancellation runs by
// callbacks, so the process must not start threads for live contexts: the tree benchmark
// reports the threads it added, counted just before and while the tree lives (threads that
// earlier benchmarks left do not count). The tree's build and teardown are outside the timed
// part: the figure is the cancel of the root alone. Pairs run in turn; the run ends with the
// ratios to the floor.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "bench/paired.h"
#include "pkg/clocking/deadline.h"
#include "pkg/clocking/fake_clock.h"
#include "pkg/context/cancelctx/cancelctx.h"
#include "pkg/context/cleanupctx/cleanupctx.h"
#include "pkg/core/context.h"

namespace {

constexpr int kRounds = 5;
constexpr int kTreeSize = 10000;
constexpr int kFanOut = 100;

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

// The floor: a cancellable node in its simplest form.
struct FloorNode {
  std::mutex mu;
  std::vector<std::shared_ptr<FloorNode>> children;
  std::atomic<bool> done{false};

  void Link(const std::shared_ptr<FloorNode>& child) {
    std::lock_guard lock(mu);
    children.push_back(child);
  }
  void Unlink(const FloorNode* child) {
    std::lock_guard lock(mu);
    for (size_t i = 0; i < children.size(); ++i) {
      if (children[i].get() == child) {
        children[i] = std::move(children.back());
        children.pop_back();
        return;
      }
    }
  }
  void Cancel() {
    std::vector<std::shared_ptr<FloorNode>> kids;
    {
      std::lock_guard lock(mu);
      if (done.exchange(true)) return;
      kids.swap(children);
    }
    for (auto& k : kids) k->Cancel();
  }
};

void BM_ChildCreateAndCancel(benchmark::State& state) {
  auto [parent, cancel_parent] = core::WithCancel(core::Context::Background());
  for (auto _ : state) {
    auto [child, cancel] = core::WithCancel(parent);
    cancel();
    benchmark::DoNotOptimize(child);
  }
  cancel_parent();
}

void BM_FloorChildCreateAndCancel(benchmark::State& state) {
  FloorNode parent;
  for (auto _ : state) {
    auto child = std::make_shared<FloorNode>();
    parent.Link(child);
    child->Cancel();
    parent.Unlink(child.get());
    benchmark::DoNotOptimize(child);
  }
}

void BM_ChildOfBackgroundCreateAndCancel(benchmark::State& state) {
  for (auto _ : state) {
    auto [child, cancel] = core::WithCancel(core::Context::Background());
    cancel();
    benchmark::DoNotOptimize(child);
  }
}

void BM_TimeoutChildCreateAndCancel(benchmark::State& state) {
  auto [parent, cancel_parent] = core::WithCancel(core::Context::Background());
  for (auto _ : state) {
    auto [child, cancel] = clocking::WithTimeout(parent, std::chrono::hours(1));
    cancel();
    benchmark::DoNotOptimize(child);
  }
  cancel_parent();
}

// A tree of plain, cancel-cause, cleanup and deadline contexts under one root, kFanOut children
// per node, and what it takes to end it.
struct ContextTree {
  core::WithCancelResult root = core::WithCancel(core::Context::Background());
  std::vector<core::Context> keep;
  std::vector<core::CancelFunc> cancels;
  std::vector<cleanupctx::Result> cleanups;

  ContextTree(int total, clocking::Clock* clock) {
    keep.reserve(total);
    std::vector<core::Context> level = {root.ctx};
    int made = 0;
    while (made < total) {
      std::vector<core::Context> next;
      for (const core::Context& p : level) {
        for (int i = 0; i < kFanOut && made < total; ++i, ++made) {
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
              auto c = cleanupctx::New(p, std::chrono::seconds(30), clock);
              next.push_back(c.ctx);
              cleanups.push_back(c);
              break;
            }
            default: {
              auto c = clocking::WithTimeout(p, std::chrono::hours(1), clock);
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
  }
  bool AllDone() const {
    for (const auto& c : keep) {
      if (!c.Done().Fired()) return false;
    }
    return true;
  }
  ~ContextTree() {
    for (auto& c : cleanups) c.cancel();
    for (auto& c : cancels) c();
  }
};

void BM_CancelParentWithDescendants(benchmark::State& state) {
  clocking::FakeClock clock;
  int added = 0;
  int left = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int before = ThreadCount();
    auto tree = std::make_unique<ContextTree>(kTreeSize, &clock);
    added = std::max(added, ThreadCount() - before);
    state.ResumeTiming();

    tree->root.cancel();

    state.PauseTiming();
    if (!tree->AllDone()) state.SkipWithError("a descendant did not end");
    tree.reset();
    left = std::max(left, ThreadCount() - before);
    state.ResumeTiming();
  }
  state.counters["threads_added_by_tree"] = added;
  state.counters["threads_left_after_teardown"] = left;
}

// The same shape of tree made of floor nodes.
void BM_FloorCancelParentWithDescendants(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto root = std::make_shared<FloorNode>();
    std::vector<std::shared_ptr<FloorNode>> level = {root};
    std::vector<std::shared_ptr<FloorNode>> all;  // holds every node until the teardown
    all.reserve(kTreeSize);
    int made = 0;
    while (made < kTreeSize) {
      std::vector<std::shared_ptr<FloorNode>> next;
      for (const auto& p : level) {
        for (int i = 0; i < kFanOut && made < kTreeSize; ++i, ++made) {
          next.push_back(std::make_shared<FloorNode>());
          all.push_back(next.back());
          p->Link(next.back());
        }
        if (made >= kTreeSize) break;
      }
      level = std::move(next);
    }
    state.ResumeTiming();

    root->Cancel();

    state.PauseTiming();
    root.reset();
    level.clear();
    all.clear();
    state.ResumeTiming();
  }
}

void RegisterRound() {
  for (auto [name, fn] :
       {std::pair{"BM_FloorChildCreateAndCancel", &BM_FloorChildCreateAndCancel},
        std::pair{"BM_ChildCreateAndCancel", &BM_ChildCreateAndCancel},
        std::pair{"BM_ChildOfBackgroundCreateAndCancel", &BM_ChildOfBackgroundCreateAndCancel},
        std::pair{"BM_TimeoutChildCreateAndCancel", &BM_TimeoutChildCreateAndCancel}}) {
    benchmark::RegisterBenchmark(name, fn)->Iterations(200000);
  }
  for (auto [name, fn] :
       {std::pair{"BM_FloorCancelParentWithDescendants", &BM_FloorCancelParentWithDescendants},
        std::pair{"BM_CancelParentWithDescendants", &BM_CancelParentWithDescendants}}) {
    benchmark::RegisterBenchmark(name, fn)->Iterations(20)->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using benchpair::Figure;
  const std::string floor = "BM_FloorChildCreateAndCancel";
  return benchpair::Main(
      argc, argv, kRounds,
      {{"BM_ChildCreateAndCancel", floor, Figure::kTimePerIteration, ""},
       {"BM_ChildOfBackgroundCreateAndCancel", floor, Figure::kTimePerIteration, ""},
       {"BM_TimeoutChildCreateAndCancel", floor, Figure::kTimePerIteration, ""},
       {"BM_CancelParentWithDescendants", "BM_FloorCancelParentWithDescendants",
        Figure::kTimePerIteration, ""}},
      RegisterRound);
}
