/*
 * Runs a group of jobs on their own threads and stops them strictly from the top down, and
 * composes job factories into one factory for such a stack. Lower jobs get a context that ends on
 * their own cancel but takes its values from the caller's context. exit_step runs under one mutex:
 * it records each exit, keeps the first error and cancels the highest job still running.
 * RunRecovered turns thrown exceptions into errors.
 */
#include "connector/internal/zvcapp/stack.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "connector/internal/logx/context.h"

namespace zvcapp {

namespace {

// Ends like `base`, looks values up in `values`.
class ValuesFromNode final : public core::ContextNode {
 public:
  ValuesFromNode(core::Context base, core::Context values)
      : base_(std::move(base)), values_(std::move(values)) {}
  const core::Signal& Done() const override { return base_.Done(); }
  core::Error Err() const override { return base_.Err(); }
  std::optional<core::TimePoint> Deadline() const override { return base_.Deadline(); }
  // Only value lookups go to the caller's context, so a lower job has the caller's logger but
  // never sees the caller's cancellation or deadline.
  const void* Lookup(const void* key) const override { return values_.LookupRaw(key); }

 private:
  core::Context base_;
  core::Context values_;
};

core::Error RunRecovered(const Job& job, const core::Context& ctx) {
  std::string what;
  try {
    return job(ctx);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  logx::FromContext(ctx).Error("panic recovered", {logx::Str("reason", what)});
  return core::New("panic: " + what);
}

}  // namespace

core::Error RunStack(const core::Context& ctx, const std::vector<Job>& jobs) {
  const size_t n = jobs.size();
  if (n == 0) return {};
  struct Item {
    core::Context ctx;
    core::CancelFunc cancel;
    bool done = false;
  };
  std::vector<Item> items(n);
  for (size_t i = 0; i < n; ++i) {
    // Only the top job derives from the caller's context; the others start from Background and end
    // only when exit_step cancels them.
    if (i + 1 == n) {
      auto [c, cancel] = core::WithCancel(ctx);
      items[i] = {c, cancel};
    } else {
      auto [c, cancel] = core::WithCancel(core::Context::Background());
      items[i] = {core::Context(std::make_shared<ValuesFromNode>(c, ctx)), cancel};
    }
  }
  std::mutex mu;
  std::condition_variable cv;
  size_t top = n - 1;
  size_t ended = 0;
  core::Error first;
  logx::Logger log = logx::FromContext(ctx);

  auto exit_step = [&](size_t i, core::Error err) {
    std::lock_guard lock(mu);
    items[i].cancel();
    items[i].done = true;
    if (err) {
      if (!first) {
        first = err;
      } else {
        log.Error("suppressed error", {logx::Err(err)});
      }
    }
    // When the exiting job is the top, top drops past every finished job to the highest one still
    // running, stopping at 0. Example with jobs A, B, C where A fails: top stays 2 and C is
    // cancelled. C's exit lowers top to 1 and cancels B, and B's exit lowers top to 0.
    if (i == top) {
      while (top > 0 && items[top].done) --top;
    }
    // Any exit, even one by a lower job, cancels the current top, which begins the stop from the
    // top down.
    items[top].cancel();
    ++ended;
    cv.notify_all();
  };

  std::vector<std::thread> workers;
  workers.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    workers.emplace_back([&, i] { exit_step(i, RunRecovered(jobs[i], items[i].ctx)); });
  }
  {
    std::unique_lock lock(mu);
    // The wait and then the joins keep the locals that the workers reference alive until every
    // worker is gone.
    cv.wait(lock, [&] { return ended == n; });
  }
  for (auto& w : workers) w.join();
  return first;
}

JobFactory ComposeStack(std::vector<JobFactory> factories) {
  return
      [factories = std::move(factories)](const core::Context& ctx) -> core::Result<JobAndCloser> {
        std::vector<Job> jobs;
        std::vector<CloseFunc> closers;
        auto close_all = [](const std::vector<CloseFunc>& cs) {
          core::Error first;
          for (const auto& c : cs) {
            // A null closer counts as success, and every closer runs even after one fails.
            core::Error err = c ? c() : core::Error();
            if (err && !first) first = err;
          }
          return first;
        };
        for (const auto& f : factories) {
          // A factory that throws becomes a "panic: ..." error and is handled like any other
          // failure.
          core::Result<JobAndCloser> r = core::New("factory not run");
          try {
            r = f(ctx);
          } catch (const std::exception& e) {
            r = core::New(std::string("panic: ") + e.what());
          } catch (...) {
            r = core::New("panic: unknown exception");
          }
          if (!r.ok()) {
            (void)close_all(closers);
            return r.error();
          }
          jobs.push_back(std::move(r->job));
          closers.push_back(std::move(r->closer));
        }
        JobAndCloser out;
        out.job = [jobs](const core::Context& c) { return RunStack(c, jobs); };
        out.closer = [closers, close_all] { return close_all(closers); };
        return out;
      };
}

core::Error ToJob(const JobFactory& factory, const core::Context& ctx) {
  auto r = factory(ctx);
  if (!r.ok()) return r.error();
  core::Error err = r->job(ctx);
  // The closer's error is dropped, and the job's result is returned.
  if (r->closer) (void)r->closer();
  return err;
}

}  // namespace zvcapp
