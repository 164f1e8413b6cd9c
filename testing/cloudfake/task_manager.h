// TaskManager: the cloud's task manager (API version 2) as tasks see it, served by an
// httpfake::Server under /api/task_manager/v2.
//
//   httpfake::Server server;
//   cloudfake::TaskManager tm(server);
//   tm.Enqueue({.id = 42, .type = "provision"});
//   ... poll, start, beat and complete it against server.Url() ...
//   EXPECT_EQ(tm.Task(42).completions.size(), 1u);
//
// Tasks wait in queues and are handed out, one per long poll, to a poll that names their queue;
// a poll without a task is held until one comes or its time-out passes (answered 204). A task
// moves enqueued -> assigned (handed out) -> started -> completed. The fake's own rules give a
// task out again: one assigned but not started within Options::ack_timeout, one started
// whose heartbeats stopped for its heartbeat interval (Options::heartbeat_timeout when set),
// and, as the cloud's task manager does, one completed "abandoned" (the completion is recorded
// and the task goes back to its queue: a daemon that stopped leaves it to be run again).
// A start of a task that is not assigned, and a heartbeat, progress or completion of a task
// that is not started, are answered 409. Every call is recorded per task with its bearer token.
// Any call can be scripted to fail with a status, stall, or act and then drop its answer (the
// lost-answer case).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/clocking/clock.h"
#include "testing/cloudfake/service_gate.h"
#include "testing/httpfake/fake_server.h"

namespace cloudfake {

class TaskManager {
 public:
  struct Options {
    // A task handed out but not started goes back to its queue after this long.
    std::chrono::milliseconds ack_timeout{2000};
    // A started task without heartbeats goes back to its queue after this long; zero: the
    // task's own heartbeat interval (60 s when it has none).
    std::chrono::milliseconds heartbeat_timeout{0};
    // The longest a poll is held; zero: the poll's own time-out.
    std::chrono::milliseconds max_hold{0};
    // How long every call but the poll takes before it is handled.
    std::chrono::milliseconds latency{0};
    // The clock of a fault's lateness; nullptr: the real clock.
    clocking::Clock* clock = nullptr;
    // A task completed "abandoned" goes back to its queue; false: it stays completed.
    bool requeue_abandoned = true;
  };

  struct QueuedTask {
    int64_t id = 0;
    std::string type = "provision";
    std::string queue = "zarn_velt_tenant_provisioning";
    std::string tenant_id = "tenant-1";
    std::string uuid;                // empty: made from the id
    std::string heartbeat_interval;  // duration text; empty: the key is left out
    std::string argument = "{}";     // raw JSON
    int64_t progress_total = 0;      // not 0: the record carries {"progress": {"total": n}}
    std::string raw;                 // when set, sent as the task's record instead
  };

  enum class Call {
    kPoll,
    kStart,
    kHeartbeat,
    kTaskProgress,
    kComplete,
    kActivityCreate,
    kActivityProgress,
    kActivityComplete,
  };

  // What the next call of a kind meets instead of the service's answer.
  struct Fault {
    int status = 0;            // answered with this status (and an error body) without acting
    bool echo_token = false;   // that body's message quotes the request's Authorization header
    std::string quote;         // and this text (a token of another call, say)
    bool stall = false;        // never answered (held until the client leaves)
    bool drop_answer = false;  // acts as usual, then closes the connection without answering
    // Handled only once this much has passed on Options::clock (then as the fields above say:
    // with none of them, answered as usual): a slow service on a fake clock.
    clocking::Duration late{0};
  };

  enum class HeartbeatAnswer { kOk, kCancel, kConflict };

  struct ActivityRecord {
    int64_t id = 0;
    std::string body;                      // the creation body as sent
    std::string query;                     // the creation's query
    std::vector<int64_t> progress;         // the values of its progress updates
    std::vector<std::string> completions;  // the completion bodies
  };

  struct TaskRecord {
    // "enqueued", "assigned", "started", "completed" (a completion other than "abandoned",
    // which puts the task back to "enqueued")
    std::string state;
    int handed_out = 0;
    int starts = 0;  // starts that were accepted
    int heartbeats = 0;
    std::vector<std::chrono::steady_clock::time_point> heartbeat_times;
    std::vector<int64_t> progress;
    std::vector<std::string> completions;  // the completion bodies accepted, "abandoned" too
    std::vector<ActivityRecord> activities;
    // The bearer tokens of the calls about the task after its hand-out (the polls' are kept
    // apart: PollTokens).
    std::vector<std::string> tokens;
  };

  explicit TaskManager(httpfake::Server& server);
  TaskManager(httpfake::Server& server, Options options);

  void Enqueue(QueuedTask queued);
  // Queues faults for the next calls of a kind, one each.
  void Script(Call call, std::vector<Fault> faults);
  void AnswerHeartbeats(int64_t task_id, HeartbeatAnswer answer);

  TaskRecord Task(int64_t id) const;
  // Waits until `pred` holds for the task's record; false on time-out.
  bool WaitFor(int64_t id, const std::function<bool(const TaskRecord&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Polls received, and polls being held right now.
  int64_t Polls() const;
  int64_t OpenPolls() const;
  // The bearer tokens of the polls, in order.
  std::vector<std::string> PollTokens() const;
  ServiceGate& Gate() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace cloudfake
