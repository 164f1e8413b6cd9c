#include "connector/internal/jobs/scheduler.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>

#include "pkg/context/cleanupctx/cleanupctx.h"
#include "pkg/ignoring/ignoring.h"
#include "pkg/logging/logging.h"
#include "pkg/recovery/recovery.h"
#include "pkg/syncx/thread.h"
#include "pkg/uuidx/uuid.h"

namespace jobs {

using namespace std::chrono_literals;

struct Scheduler::Entry {
  std::string id;
  std::string name;
  JobFunc fn;
  core::Context ctx;             // set once launched
  core::CancelFunc cancel;       // set once launched
  core::CancelFunc end_cleanup;  // set once launched: ends the job's cleanup context
  std::thread thread;
  core::Signal gone;  // fires when the entry has left the table
};

// A job's thread once its run has ended, with its entry: the job's function, and whatever it
// holds, is released only after the thread was joined, on the joining thread.
struct Scheduler::Finished {
  std::thread thread;
  std::shared_ptr<Entry> entry;
};

Scheduler::Scheduler(core::Duration stop_wait) : stop_wait_(stop_wait) {}

Scheduler::~Scheduler() {
  // Stop returns only once every job thread has been joined.
  ignoring::Drop(Stop(), "the owner stopped it already, or no longer listens");
}

void Scheduler::Start(const core::Context& ctx) {
  std::lock_guard lock(mu_);
  if (ctx_ || stopped_) return;
  ctx_ = ctx;
  // A copy: a job whose thread is refused leaves the table while this goes over it.
  const std::list<std::shared_ptr<Entry>> waiting = jobs_;
  for (const auto& e : waiting) {
    if (core::Error err = Launch(e)) {
      logging::WithContext(*ctx_).Warn(
          "job failed to start", {{"job-id", e->id}, {"job-name", e->name}, {"error", err.text()}});
    }
  }
}

core::Error Scheduler::Launch(const std::shared_ptr<Entry>& e) {
  auto [ctx, cancel] = core::WithCancel(*ctx_);
  // The job's cleanup work ends with the unit's, or when the stop stops waiting for it.
  cleanupctx::Result bounded = cleanupctx::Bounded(ctx);
  e->ctx = bounded.ctx;
  e->cancel = cancel;
  e->end_cleanup = bounded.cancel;
  ++running_;
  // A process at its thread limit refuses the thread: the job is not run, and the caller
  // hears of it instead of the daemon ending on the exception.
  auto thread = syncx::StartThread([this, e] { Run(e); });
  if (!thread.ok()) {
    --running_;
    cancel();
    e->end_cleanup();
    DropLocked(e);
    return core::Wrap(thread.error(), fmt::format("job {} failed to start", e->name));
  }
  e->thread = std::move(*thread);
  return {};
}

void Scheduler::Run(const std::shared_ptr<Entry>& e) {
  core::Error err;
  std::exception_ptr fault;
  try {
    err = e->fn(e->ctx);
  } catch (...) {
    fault = std::current_exception();
  }
  logging::Entry log = logging::WithContext(*ctx_);
  std::vector<logging::Field> fields = {{"job-id", e->id}, {"job-name", e->name}};
  {
    std::lock_guard lock(mu_);
    // The entry leaves the table: its name can be used again. A later job of the same name
    // has an entry of its own, which stays.
    DropLocked(e);
  }
  if (fault) {
    fields.push_back({"panic", recovery::Text(fault)});
    log.Error("job panicked", std::move(fields));
  } else if (err) {
    fields.push_back({"error", err.text()});
    log.Warn("job failed", std::move(fields));
  } else {
    log.Debug("job finished", std::move(fields));
  }
  e->cancel();
  e->end_cleanup();
  std::lock_guard lock(mu_);
  // The entry goes with the thread: this thread never releases the job's function, so a job
  // that holds the scheduler cannot make its own thread destroy it.
  finished_.push_back({std::move(e->thread), e});
  --running_;
  cv_.notify_all();
}

void Scheduler::DropLocked(const std::shared_ptr<Entry>& e) {
  // A copy: `e` may be the very element the removal destroys.
  const std::shared_ptr<Entry> entry = e;
  jobs_.remove(entry);
  entry->gone.Fire();
}

void Scheduler::ReapLocked(std::list<Finished>& out) {
  // Only threads whose job has ended are here; joining them does not wait for long.
  out.splice(out.end(), finished_);
}

void Scheduler::Join(std::list<Finished>& reaped) {
  for (Finished& f : reaped) f.thread.join();
  reaped.clear();  // the jobs' functions go after their threads
}

core::Error Scheduler::OnceNow(std::shared_ptr<Job> job) {
  if (!job) return OnceNowFn("", nullptr);
  std::string name = job->Name();
  return OnceNowFn(std::move(name),
                   [job = std::move(job)](const core::Context& ctx) { return job->Execute(ctx); });
}

core::Error Scheduler::OnceNowFn(std::string name, JobFunc fn) {
  if (name.empty() || !fn) {
    return core::New(fmt::format("provided arguments are invalid, name: \"{}\", fn is nil: {}",
                                 name, fn ? "false" : "true"));
  }
  std::list<Finished> reaped;
  core::Error err;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return core::New("job failed to run: scheduler is stopped");
    auto e = std::make_shared<Entry>();
    e->id = uuidx::UUID::NewV4().String();
    e->name = std::move(name);
    e->fn = std::move(fn);
    jobs_.push_back(e);
    if (ctx_) err = Launch(e);
    ReapLocked(reaped);
  }
  Join(reaped);
  return err;
}

core::Error Scheduler::Cancel(const std::string& name) {
  std::lock_guard lock(mu_);
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    if ((*it)->name != name) continue;
    if ((*it)->cancel) {
      (*it)->cancel();  // running: it sees its context end and leaves the table itself
    } else {
      DropLocked(*it);  // not started: it never runs
    }
    break;
  }
  return {};
}

core::Error Scheduler::Wait(const core::Context& ctx, const std::string& name) const {
  std::vector<core::Signal> gone;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : jobs_) {
      if (e->name == name) gone.push_back(e->gone);
    }
  }
  for (const core::Signal& g : gone) {
    if (core::WaitAny({&g, &ctx.Done()}) != 0) return ctx.Err();
  }
  return {};
}

core::Error Scheduler::Stop() {
  std::list<Finished> reaped;
  bool timed_out = false;
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      auto e = *it++;
      if (e->cancel) {
        e->cancel();
      } else {
        DropLocked(e);
      }
    }
    timed_out = !cv_.wait_for(lock, stop_wait_, [&] { return running_ == 0; });
    if (timed_out) {
      // What the jobs still do runs on their cleanup contexts (a call whose outcome they must
      // record): it is cut short here, and left for the next start to resolve. Every blocking
      // call ends with its context, so the jobs return promptly and their threads are joined:
      // none outlives the scheduler.
      std::vector<logging::Field> names;
      for (const auto& e : jobs_) {
        if (!e->end_cleanup) continue;
        e->end_cleanup();
        names.push_back({"job-name", e->name});
      }
      if (ctx_) {
        logging::WithContext(*ctx_).Warn("jobs still running at the stop are cut short",
                                         std::move(names));
      }
      cv_.wait(lock, [&] { return running_ == 0; });
    }
    ReapLocked(reaped);
  }
  Join(reaped);
  if (timed_out) return core::New("failed to stop jobs: timed out waiting for running jobs");
  return {};
}

std::size_t Scheduler::Pending() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

core::Result<std::shared_ptr<Scheduler>> NewScheduler() {
  return std::make_shared<Scheduler>(kStopWait);
}

}  // namespace jobs
