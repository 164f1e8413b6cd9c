// Scheduler: named one-shot jobs of the control-API unit (a registration's code flow), each on
// a thread of its own, with cancellation by name. The unit creates it at setup and starts it
// with its running context: every job's context derives from that one, so the jobs end when
// the unit stops, not when its setup returns. The outcome of each run is logged on the
// plain-text logger of that context: "job finished" (debug), "job failed" (warn, with the
// error), "job panicked" (error, with the fault), each with "job-id" and "job-name".
//
//   auto s = jobs::NewScheduler();
//   (*s)->Start(unit_ctx);
//   (*s)->OnceNowFn("registration-code-job-" + id, [](const core::Context& ctx) { ... });
//   (*s)->Cancel("registration-code-job-" + id);   // its context ends
//   (*s)->Wait(ctx, "registration-code-job-" + id);  // and it has returned
//   (*s)->Stop();                                  // ends and waits for every job, bounded
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace jobs {

class Job {
 public:
  virtual ~Job() = default;
  virtual core::Error Execute(const core::Context& ctx) = 0;
  // Unique among the jobs scheduled at the same time.
  virtual std::string Name() const = 0;
};

using JobFunc = std::function<core::Error(const core::Context&)>;

// How long the stop of a scheduler from NewScheduler waits for its running jobs.
inline constexpr std::chrono::seconds kStopWait{10};
// How long a stop waits for the jobs whose cleanup contexts it has cut: a job whose blocking
// calls end with their contexts returns well within it.
inline constexpr std::chrono::seconds kCutWait{5};

class Scheduler : public std::enable_shared_from_this<Scheduler> {
 public:
  // `stop_wait`: how long Stop waits for running jobs after ending their contexts (the budget
  // of the cleanup work a job still does then); `cut_wait`: how long it waits for them once it
  // has cut that cleanup work too.
  explicit Scheduler(core::Duration stop_wait, core::Duration cut_wait = kCutWait);
  // Stops (see Stop). A job must not hold its scheduler; one that does keeps it alive, but
  // never makes its own thread destroy it.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs the jobs added before and after, each with a context derived from `ctx`. Later calls
  // do nothing.
  void Start(const core::Context& ctx);

  core::Error OnceNow(std::shared_ptr<Job> job);
  // Runs `fn` once, as soon as the scheduler runs, under `name`. A job already scheduled under
  // that name can no longer be cancelled by name. Errors: "provided arguments are invalid,
  // name: %q, fn is nil: %v"; "job failed to run: scheduler is stopped"; "job <name> failed to
  // start: ..." when its thread is refused (the job is dropped).
  core::Error OnceNowFn(std::string name, JobFunc fn);

  // Ends the context of the job of that name and drops it when it has not started yet; no
  // job of that name is no error.
  core::Error Cancel(const std::string& name);

  // Waits until no job of that name is scheduled or running (at once when there is none): a
  // cancelled job may still be finishing what it started. The context's error when it ends
  // first.
  core::Error Wait(const core::Context& ctx, const std::string& name) const;

  // Ends every job's context and waits for the running ones, at most the stop wait and the cut
  // wait together; for a job under a StopHold (stop_hold.h) the stop wait counts from the
  // hold's end instead, when that is later. Each job's cleanup context (see cleanupctx) ends
  // with the one of the scheduler's context, and also when the job's wait has passed: then the
  // jobs still running are cut short, their holds' contexts too ("jobs still running at the
  // stop are cut short", warn, with each "job-name"; the error "failed to stop jobs: timed out
  // waiting for running jobs") and waited for again, at most the cut wait. Returns once every
  // job thread has been joined, so that no job runs afterwards; or, when a job ignores its
  // contexts and is still running after the cut wait, without it: the job is named ("jobs
  // still running after their cut are left running", warn) and recorded (LeftRunning), the
  // error names it too, and the scheduler keeps itself alive for its thread (it is freed by a
  // later Stop that finds every job ended, or never). A stop run by the destructor cannot keep
  // the scheduler alive: it waits for such a job as long as it runs. The contexts are ended
  // without the scheduler's lock held.
  core::Error Stop();

  // Jobs scheduled or running (for tests).
  std::size_t Pending() const;

  // How long Stop waits for running jobs before it cuts their cleanup work: the budget of what
  // a job must still finish once its context ended (a StopHold grants more).
  core::Duration StopWait() const { return stop_wait_; }

 private:
  struct Entry;
  struct Finished;
  // mu_ held; a refused thread drops the job from the table and is the error.
  core::Error Launch(const std::shared_ptr<Entry>& e);
  void Run(const std::shared_ptr<Entry>& e);
  void ReapLocked(std::list<Finished>& out);
  // mu_ not held: joins the reaped threads, then releases their jobs.
  static void Join(std::list<Finished>& reaped);
  // mu_ held: the entry leaves the table and its waiters are woken.
  void DropLocked(const std::shared_ptr<Entry>& e);

  const core::Duration stop_wait_;
  const core::Duration cut_wait_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<core::Context> ctx_;
  bool stopped_ = false;
  std::list<std::shared_ptr<Entry>> jobs_;     // scheduled or running, in order
  std::list<Finished> finished_;               // ended jobs, to be joined
  std::list<std::shared_ptr<Entry>> running_;  // launched jobs whose run has not ended
  // Set by a stop that left jobs running: their threads still use the scheduler.
  std::shared_ptr<Scheduler> kept_for_left_jobs_;
};

// The names of the jobs that a stop of any scheduler of this process left running (in that
// order); empty when every stop waited for its jobs. Such a job may still use whatever its
// function holds or reaches, so a process with one ends without destroying its objects (no
// return from main, no exit handlers: std::_Exit).
std::vector<std::string> LeftRunning();

// A scheduler that waits kStopWait for running jobs when it stops. It runs nothing until Start.
core::Result<std::shared_ptr<Scheduler>> NewScheduler();

}  // namespace jobs
