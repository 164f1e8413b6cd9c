#include "connector/internal/jobs/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "connector/internal/jobs/stop_hold.h"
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
  core::Context ctx;                 // set once launched
  core::CancelFunc cancel;           // set once launched
  core::CancelFunc end_cleanup;      // set once launched: ends the job's cleanup context
  std::shared_ptr<HoldBoard> holds;  // set once launched
  // When a stop cut the job's cleanup work (mu_ held).
  std::optional<std::chrono::steady_clock::time_point> cut_at;
  std::thread thread;
  core::Signal gone;  // fires when the entry has left the table
};

// A job's thread once its run has ended, with its entry: the job's function, and whatever it
// holds, is released only after the thread was joined, on the joining thread.
struct Scheduler::Finished {
  std::thread thread;
  std::shared_ptr<Entry> entry;
};

namespace {

// The jobs left running by stops of this process. Never freed: it may be read while the
// process ends.
std::mutex& LeftRunningMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::vector<std::string>& LeftRunningNames() {
  static auto* names = new std::vector<std::string>;
  return *names;
}

std::vector<logging::Field> JobNameFields(const std::vector<std::string>& names) {
  std::vector<logging::Field> fields;
  for (const std::string& name : names) fields.push_back({"job-name", name});
  return fields;
}

}  // namespace

std::vector<std::string> LeftRunning() {
  std::lock_guard lock(LeftRunningMutex());
  return LeftRunningNames();
}

Scheduler::Scheduler(core::Duration stop_wait, core::Duration cut_wait)
    : stop_wait_(stop_wait), cut_wait_(cut_wait) {}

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
  // The scheduler outlives its running jobs (a stop waits for them or keeps it alive), so the
  // holds a job takes may reach it.
  e->holds = std::make_shared<HoldBoard>([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  e->ctx = HoldBoard::Attach(bounded.ctx, e->holds);
  e->cancel = cancel;
  e->end_cleanup = bounded.cancel;
  running_.push_back(e);
  // A process at its thread limit refuses the thread: the job is not run, and the caller
  // hears of it instead of the daemon ending on the exception.
  auto thread = syncx::StartThread([this, e] { Run(e); });
  if (!thread.ok()) {
    running_.remove(e);
    // Nothing waits on contexts this fresh yet: ending them here blocks on nothing.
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
  running_.remove(e);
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
  core::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
      if ((*it)->name != name) continue;
      if ((*it)->cancel) {
        cancel = (*it)->cancel;  // running: it sees its context end and leaves the table itself
      } else {
        DropLocked(*it);  // not started: it never runs
      }
      break;
    }
  }
  // Outside the lock: ending a context runs what waits on it (callbacks of other code, which
  // may take a while).
  if (cancel) cancel();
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
  // Declared first, so released last: the reference that kept the scheduler alive for jobs an
  // earlier stop left running, given up once they have all ended. It may be the last one.
  std::shared_ptr<Scheduler> kept;
  std::list<Finished> reaped;
  std::vector<std::shared_ptr<Entry>> running;
  std::optional<core::Context> ctx;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      auto e = *it++;
      if (!e->cancel) DropLocked(e);  // not started: it never runs
    }
    running.assign(running_.begin(), running_.end());
    ctx = ctx_;
  }
  // The contexts are ended outside the lock: what waits on one runs then (callbacks of other
  // code, which may take a while), while the jobs need the lock to end.
  for (const auto& e : running) e->cancel();
  auto names_of = [](const std::vector<std::shared_ptr<Entry>>& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e->name);
    return names;
  };
  using SteadyClock = std::chrono::steady_clock;
  const SteadyClock::time_point stopped_at = SteadyClock::now();
  bool timed_out = false;
  std::vector<std::string> left;
  std::unique_lock guard(mu_);
  // Each job is waited for the stop wait, counted from the stop or from the end of its holds
  // when that is later; then its cleanup work is cut, and it is waited for the cut wait more.
  // The stop goes on once every job has ended, or every one left has had its cut wait.
  while (!running_.empty()) {
    const SteadyClock::time_point now = SteadyClock::now();
    std::vector<std::shared_ptr<Entry>> cut;
    std::vector<std::shared_ptr<Entry>> overdue;
    SteadyClock::time_point next = SteadyClock::time_point::max();
    for (const auto& e : running_) {
      if (e->cut_at) {
        // Cut by an earlier stop: this one waits the cut wait again.
        const SteadyClock::time_point give_up = std::max(*e->cut_at, stopped_at) + cut_wait_;
        if (now >= give_up) {
          overdue.push_back(e);
        } else {
          next = std::min(next, give_up);
        }
        continue;
      }
      SteadyClock::time_point from = stopped_at;
      if (auto held = e->holds->HoldEnd()) from = std::max(from, *held);
      const SteadyClock::time_point until = from + stop_wait_;
      if (now >= until) {
        e->cut_at = now;
        cut.push_back(e);
        next = std::min(next, now + cut_wait_);
      } else {
        next = std::min(next, until);
      }
    }
    if (!cut.empty()) {
      timed_out = true;
      guard.unlock();
      // What the jobs still do runs on their cleanup contexts (a call whose outcome they must
      // record): it is cut short here, and left for the next start to resolve. Every blocking
      // call that heeds its context then ends, so the jobs return promptly and their threads
      // are joined.
      for (const auto& e : cut) {
        e->holds->Cut();  // first: a hold the job takes once its cleanup work ends is refused
        e->end_cleanup();
      }
      if (ctx) {
        logging::WithContext(*ctx).Warn("jobs still running at the stop are cut short",
                                        JobNameFields(names_of(cut)));
      }
      guard.lock();
      continue;
    }
    if (overdue.size() == running_.size()) {
      // A job blocked in a call that ignores its contexts would hold the stop for as long as
      // the call lasts. It is left running: its thread keeps using its entry and the
      // scheduler, so the scheduler keeps itself alive (a destructor cannot: it waits).
      left = names_of(overdue);
      std::shared_ptr<Scheduler> self = weak_from_this().lock();
      if (self) {
        kept_for_left_jobs_ = std::move(self);
      } else {
        guard.unlock();
        if (ctx) {
          logging::WithContext(*ctx).Warn(
              "jobs still running after their cut are waited for: the scheduler is destroyed",
              JobNameFields(left));
        }
        guard.lock();
        cv_.wait(guard, [&] { return running_.empty(); });
        left.clear();
      }
      break;
    }
    cv_.wait_until(guard, next);
  }
  guard.unlock();
  if (!left.empty()) {
    {
      std::lock_guard lock(LeftRunningMutex());
      LeftRunningNames().insert(LeftRunningNames().end(), left.begin(), left.end());
    }
    if (ctx) {
      logging::WithContext(*ctx).Warn("jobs still running after their cut are left running",
                                      JobNameFields(left));
    }
  }
  {
    std::lock_guard lock(mu_);
    ReapLocked(reaped);
    if (running_.empty()) kept = std::move(kept_for_left_jobs_);
  }
  Join(reaped);
  if (!left.empty()) {
    std::string names;
    for (const std::string& name : left) names += (names.empty() ? "" : ", ") + name;
    return core::New("failed to stop jobs: timed out waiting for running jobs; left running: " +
                     names);
  }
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
