/*
 * Fakes a task queue service over HTTP: tests enqueue tasks and script faults per call, and
 * clients long-poll for tasks, start them, send heartbeats, report progress, complete them, and
 * create and update activities under them. Each handler passes the ServiceGate, then applies the
 * optional latency and scripted lateness, takes the one mutex, finds the task, uses the call's
 * next fault, checks the task's state and records the call. State changes notify one condition
 * variable that wakes long polls and WaitFor. Tasks go enqueued, assigned, started, completed, and
 * return to enqueued when unacknowledged or silent too long, or completed as abandoned with
 * requeue_abandoned.
 */
#include "testing/cloudfake/task_manager.h"

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "pkg/strx/strx.h"
#include "pkg/urlx/query.h"
#include "testing/cloudfake/json_reply.h"

namespace cloudfake {

using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;

namespace {

constexpr char kBase[] = "/api/task_manager/v2/";

// Takes over the connection and writes nothing to it, so the client reads no response.
server::Response DropAnswer() {
  server::Response r;
  r.takeover = [](int) {};
  return r;
}

// Holds the connection without answering, reading and discarding bytes until the peer closes it or
// the read fails.
server::Response Stall() {
  server::Response r;
  r.takeover = [](int fd) {
    char b;
    while (::recv(fd, &b, 1, 0) > 0) {
    }
  };
  return r;
}

server::Response Conflict() {
  return DomainErrorResponse(409, "task-manager", "conflict", "task state conflict");
}

server::Response TaskNotFound() {
  return DomainErrorResponse(404, "task-manager", "notFound", "not found");
}

// Same rule as ServiceGate: only an exact "Bearer " prefix yields a token, else "".
std::string Bearer(const server::Request& req) {
  std::string h = req.headers.Get("Authorization");
  const std::string prefix = "Bearer ";
  return h.rfind(prefix, 0) == 0 ? h.substr(prefix.size()) : std::string();
}

}  // namespace

struct TaskManager::State {
  explicit State(Options o) : options(o) {}

  struct Entry {
    QueuedTask queued;
    TaskRecord rec;
    // Requeue measures both timeouts from this value.
    Clock::time_point since;  // of the current state, or of the last heartbeat once started
    HeartbeatAnswer answer = HeartbeatAnswer::kOk;
    // Overwritten by Enqueue from the options or the task's heartbeat interval.
    std::chrono::milliseconds hb_timeout{60000};
  };

  const Options options;
  ServiceGate gate{true};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<int64_t, Entry> tasks;
  // Poll takes the first id whose queue the poll names; ids are pushed by Enqueue, Requeue and
  // abandoned completions.
  std::deque<int64_t> queued;  // in the order they were enqueued
  // Each call uses the front fault of its own queue; faults are consumed in the order scripted.
  std::map<Call, std::deque<Fault>> faults;
  std::map<int64_t, int64_t> activity_task;  // activity id -> task id
  // Activity ids are numbered across all tasks from 1000 upwards.
  int64_t next_activity = 1000;
  // polls counts every poll that passed the gate and parsed; open_polls those currently waiting.
  int64_t polls = 0;
  int64_t open_polls = 0;
  std::vector<std::string> poll_tokens;

  // The latency of the service, then the lateness the next fault of the call asks for (on
  // Options::clock), both cut short when the client leaves.
  void Delay(const server::Request& req, Call c) {
    // The latency wait ends early once the request's context is done; the handler goes on either
    // way.
    if (options.latency.count() > 0) (void)req.ctx.Done().WaitFor(options.latency);
    clocking::Duration late{0};
    {
      std::lock_guard lock(mu);
      auto it = faults.find(c);
      if (it != faults.end() && !it->second.empty())
        late = std::exchange(it->second.front().late, {});
    }
    if (late > clocking::Duration::zero()) {
      // Without a clock in the options, the lateness is slept in real time.
      clocking::Clock* clock = options.clock != nullptr ? options.clock : clocking::Real();
      (void)clock->Sleep(req.ctx, late);
    }
  }

  std::optional<Fault> NextFault(Call c) {
    auto it = faults.find(c);
    if (it == faults.end() || it->second.empty()) return std::nullopt;
    Fault f = it->second.front();
    it->second.pop_front();
    return f;
  }

  // The fake's own rules: tasks left assigned or silent go back to their queue.
  void Requeue(Clock::time_point now) {
    for (auto& [id, e] : tasks) {
      // Requeue runs only inside Poll, so timeouts act only while some poll runs. With ack_timeout
      // 100 ms, a task assigned at t and not started goes back at the first Requeue at or after t
      // + 100 ms, with since reset.
      const bool unacked = e.rec.state == "assigned" && now - e.since >= options.ack_timeout;
      const bool silent = e.rec.state == "started" && now - e.since >= e.hb_timeout;
      if (unacked || silent) {
        e.rec.state = "enqueued";
        e.since = now;
        queued.push_back(id);
      }
    }
  }

  std::string Record(const Entry& e) const {
    // A raw record is sent as given, so the state and assignCount below are not added to it.
    if (!e.queued.raw.empty()) return e.queued.raw;
    json t = json::object();
    t["idString"] = std::to_string(e.queued.id);
    t["uuid"] = e.queued.uuid.empty() ? "task-uuid-" + std::to_string(e.queued.id) : e.queued.uuid;
    t["type"] = e.queued.type;
    t["queue"] = e.queued.queue;
    if (!e.queued.heartbeat_interval.empty()) t["heartBeatInterval"] = e.queued.heartbeat_interval;
    t["cancellable"] = true;
    if (e.queued.progress_total != 0) t["progress"] = {{"total", e.queued.progress_total}};
    // argument is parsed as JSON text, so it must hold valid JSON.
    t["argument"] = json::parse(e.queued.argument);
    t["state"] = "assigned";
    // handed_out is raised before Record runs, so the first handout reports 1.
    t["assignCount"] = e.rec.handed_out;
    t["tenant"] = {{"id", e.queued.tenant_id}};
    return t.dump();
  }

  // A fault's answer, or nothing when the call is answered as usual (drop: after acting).
  std::optional<server::Response> Faulted(const std::optional<Fault>& f,
                                          const server::Request* req = nullptr) {
    if (!f) return std::nullopt;
    // A stall takes precedence over a status.
    if (f->stall) return Stall();
    if (f->status != 0) {
      std::string message = "scripted failure";
      // As a service that quotes what it refused: the credentials it was sent.
      if (f->echo_token && req != nullptr) {
        message += " for " + req->headers.Get("Authorization");
      }
      if (!f->quote.empty()) message += " (" + f->quote + ")";
      return DomainErrorResponse(f->status, "task-manager", "scripted", message);
    }
    // A fault with neither stall nor status lets the call go on; its drop_answer still applies in
    // Answer.
    return std::nullopt;
  }

  static server::Response Answer(const std::optional<Fault>& f, server::Response r) {
    // Checked after the call took effect, so the task's state changes yet the client gets no
    // answer.
    if (f && f->drop_answer) return DropAnswer();
    return r;
  }

  server::Response Poll(server::Request& req) {
    if (auto refused = gate.Pass(req)) return *refused;
    std::vector<std::string> queues;
    std::chrono::milliseconds hold{0};
    try {
      json body = json::parse(req.body);
      // "queues" must be an array of strings, else 400; a missing or unparseable "timeout" leaves
      // the hold at 0, and the poll answers at once.
      queues = body.at("queues").get<std::vector<std::string>>();
      if (body.contains("timeout")) {
        auto d = strx::ParseDuration(body["timeout"].get<std::string>());
        if (d.ok()) hold = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
      }
    } catch (const std::exception&) {
      return DomainErrorResponse(400, "task-manager", "badRequest", "bad long-poll request");
    }
    // A hold above max_hold is cut: timeout "30s" with max_hold 2 s waits at most 2 s.
    if (options.max_hold.count() > 0) hold = std::min(hold, options.max_hold);
    // Registered before the lock is taken, and so dropped after it is released: dropping a
    // registration waits for its callback when that is running on another thread, and the
    // callback takes this same mutex.
    core::Signal::Registration wake = req.ctx.Done().OnFire([this] {
      std::lock_guard l(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    ++polls;
    poll_tokens.push_back(Bearer(req));
    // The poll's fault is used before waiting; a status or stall answers at once, and the poll
    // never counts as open.
    std::optional<Fault> f = NextFault(Call::kPoll);
    if (auto r = Faulted(f)) return *r;
    ++open_polls;
    const Clock::time_point end = Clock::now() + hold;
    for (;;) {
      Requeue(Clock::now());
      // Scans in enqueue order and hands out one task per answer; tasks of other queues stay where
      // they are.
      for (auto it = queued.begin(); it != queued.end(); ++it) {
        Entry& e = tasks.at(*it);
        if (std::find(queues.begin(), queues.end(), e.queued.queue) == queues.end()) continue;
        queued.erase(it);
        e.rec.state = "assigned";
        e.since = Clock::now();
        ++e.rec.handed_out;
        --open_polls;
        cv.notify_all();
        return Answer(f, JsonResponse(200, "{\"items\":[" + Record(e) + "]}"));
      }
      // The client leaving or the deadline passing ends the wait with a 204.
      if (req.ctx.Done().Fired() || Clock::now() >= end) break;
      // Woken by a new task, the client leaving or the server stopping; the short wait lets
      // the re-queue rules run while nothing else happens.
      cv.wait_until(lock, std::min(end, Clock::now() + std::chrono::milliseconds(50)));
    }
    --open_polls;
    cv.notify_all();
    server::Response none;
    none.status = 204;
    // The drop of a scripted fault applies to the empty answer too.
    return Answer(f, none);
  }

  // The task a call is about, with the call recorded; nullptr (and 404) when unknown.
  Entry* Find(int64_t id, const server::Request& req) {
    auto it = tasks.find(id);
    if (it == tasks.end()) return nullptr;
    // The token is recorded on every call that finds the task, even when a fault or a 409 then
    // answers it.
    it->second.rec.tokens.push_back(Bearer(req));
    return &it->second;
  }

  // A missing, non-numeric or out-of-range id yields -1, which is looked up like any other id.
  static int64_t IdParam(const server::Request& req, const char* name = "id") {
    try {
      return std::stoll(req.Param(name));
    } catch (const std::exception&) {
      return -1;
    }
  }

  server::Response Start(server::Request& req) {
    if (auto refused = gate.Pass(req)) return *refused;
    // The delay runs before the lock, so a slow call does not block the others.
    Delay(req, Call::kStart);
    std::lock_guard lock(mu);
    Entry* e = Find(IdParam(req), req);
    if (e == nullptr) return TaskNotFound();
    std::optional<Fault> f = NextFault(Call::kStart);
    if (auto r = Faulted(f, &req)) return *r;
    // Only an assigned task can start; a second start after a success gets 409.
    if (e->rec.state != "assigned") return Conflict();
    e->rec.state = "started";
    e->since = Clock::now();
    ++e->rec.starts;
    cv.notify_all();
    server::Response ok;
    ok.status = 204;
    return Answer(f, ok);
  }

  server::Response Heartbeat(server::Request& req) {
    if (auto refused = gate.Pass(req)) return *refused;
    Delay(req, Call::kHeartbeat);
    int64_t id = -1;
    try {
      id = json::parse(req.body).at("taskId").get<int64_t>();
    } catch (const std::exception&) {
      return DomainErrorResponse(400, "task-manager", "badRequest", "bad heartbeat");
    }
    std::lock_guard lock(mu);
    Entry* e = Find(id, req);
    if (e == nullptr) return TaskNotFound();
    std::optional<Fault> f = NextFault(Call::kHeartbeat);
    if (auto r = Faulted(f)) return *r;
    // kConflict answers 409 even for a started task, and no heartbeat is recorded.
    if (e->rec.state != "started" || e->answer == HeartbeatAnswer::kConflict) return Conflict();
    ++e->rec.heartbeats;
    e->rec.heartbeat_times.push_back(Clock::now());
    // Refreshing since keeps Requeue from treating the task as silent.
    e->since = Clock::now();
    cv.notify_all();
    const bool cancel = e->answer == HeartbeatAnswer::kCancel;
    return Answer(f,
                  JsonResponse(200, cancel ? R"({"mustCancel":true})" : R"({"mustCancel":false})"));
  }

  server::Response TaskProgress(server::Request& req) {
    if (auto refused = gate.Pass(req)) return *refused;
    Delay(req, Call::kTaskProgress);
    std::lock_guard lock(mu);
    Entry* e = Find(IdParam(req), req);
    if (e == nullptr) return TaskNotFound();
    std::optional<Fault> f = NextFault(Call::kTaskProgress);
    if (auto r = Faulted(f)) return *r;
    if (e->rec.state != "started") return Conflict();
    // The "0" prefix turns an empty value into 0; "42" becomes "042" and so 42.
    e->rec.progress.push_back(std::stoll("0" + urlx::ParseQueryKeepValid(req.query).Get("value")));
    cv.notify_all();
    server::Response ok;
    ok.status = 204;
    return Answer(f, ok);
  }

  server::Response Complete(server::Request& req) {
    if (auto refused = gate.Pass(req)) return *refused;
    Delay(req, Call::kComplete);
    std::lock_guard lock(mu);
    Entry* e = Find(IdParam(req), req);
    if (e == nullptr) return TaskNotFound();
    std::optional<Fault> f = NextFault(Call::kComplete);
    if (auto r = Faulted(f)) return *r;
    if (e->rec.state != "started") return Conflict();
    // The body is recorded even when it is not JSON; such a body parses to a discarded value and
    // the task completes.
    e->rec.completions.push_back(req.body);
    const json body = json::parse(req.body, nullptr, false);
    // An abandoned completion puts the task at the back of the queue instead of finishing it.
    if (options.requeue_abandoned && body.is_object() && body.value("code", "") == "abandoned") {
      e->rec.state = "enqueued";
      e->since = Clock::now();
      queued.push_back(e->queued.id);
    } else {
      e->rec.state = "completed";
    }
    cv.notify_all();
    server::Response ok;
    ok.status = 204;
    return Answer(f, ok);
  }

  server::Response CreateActivity(server::Request& req) {
    if (auto refused = gate.Pass(req)) return *refused;
    Delay(req, Call::kActivityCreate);
    const urlx::Values q = urlx::ParseQueryKeepValid(req.query);
    int64_t task_id = -1;
    json body;
    try {
      // taskId in the query must be numeric and the body JSON, else 400.
      task_id = std::stoll(q.Get("taskId"));
      body = json::parse(req.body);
    } catch (const std::exception&) {
      return DomainErrorResponse(400, "task-manager", "badRequest", "bad activity");
    }
    std::lock_guard lock(mu);
    Entry* e = Find(task_id, req);
    if (e == nullptr) return TaskNotFound();
    std::optional<Fault> f = NextFault(Call::kActivityCreate);
    if (auto r = Faulted(f)) return *r;
    ActivityRecord a;
    a.id = next_activity++;
    a.body = req.body;
    a.query = req.query;
    e->rec.activities.push_back(a);
    activity_task[a.id] = task_id;
    cv.notify_all();
    json out = {{"idString", std::to_string(a.id)},
                {"uuid", "activity-uuid-" + std::to_string(a.id)},
                {"type", body.value("type", "")},
                {"taskId", task_id},
                {"parentActivityId", body.value("parentActivityId", int64_t{0})},
                {"state", "started"}};
    return Answer(f, JsonResponse(201, out.dump()));
  }

  ActivityRecord* FindActivity(int64_t id, const server::Request& req) {
    auto it = activity_task.find(id);
    if (it == activity_task.end()) return nullptr;
    // Looking up an activity records the token on its task.
    Entry* e = Find(it->second, req);
    for (auto& a : e->rec.activities) {
      if (a.id == id) return &a;
    }
    return nullptr;
  }

  server::Response ActivityProgress(server::Request& req) {
    if (auto refused = gate.Pass(req)) return *refused;
    Delay(req, Call::kActivityProgress);
    std::lock_guard lock(mu);
    ActivityRecord* a = FindActivity(IdParam(req), req);
    if (a == nullptr) return TaskNotFound();
    std::optional<Fault> f = NextFault(Call::kActivityProgress);
    if (auto r = Faulted(f)) return *r;
    a->progress.push_back(std::stoll("0" + urlx::ParseQueryKeepValid(req.query).Get("value")));
    cv.notify_all();
    server::Response ok;
    ok.status = 204;
    return Answer(f, ok);
  }

  server::Response ActivityComplete(server::Request& req) {
    if (auto refused = gate.Pass(req)) return *refused;
    Delay(req, Call::kActivityComplete);
    std::lock_guard lock(mu);
    ActivityRecord* a = FindActivity(IdParam(req), req);
    if (a == nullptr) return TaskNotFound();
    std::optional<Fault> f = NextFault(Call::kActivityComplete);
    if (auto r = Faulted(f)) return *r;
    a->completions.push_back(req.body);
    cv.notify_all();
    server::Response ok;
    ok.status = 204;
    return Answer(f, ok);
  }
};

TaskManager::TaskManager(httpfake::Server& server) : TaskManager(server, Options{}) {}

TaskManager::TaskManager(httpfake::Server& server, Options options)
    : state_(std::make_shared<State>(options)) {
  // Every route lives under the fixed task manager base path.
  const std::string b = kBase;
  auto st = state_;
  server.Handle("POST", b + "consumers", [st](server::Request& r) { return st->Poll(r); });
  server.Handle("PUT", b + "tasks/{id}/started", [st](server::Request& r) { return st->Start(r); });
  server.Handle("POST", b + "heartbeats", [st](server::Request& r) { return st->Heartbeat(r); });
  server.Handle("PUT", b + "tasks/{id}/progress",
                [st](server::Request& r) { return st->TaskProgress(r); });
  server.Handle("PUT", b + "tasks/{id}/completed",
                [st](server::Request& r) { return st->Complete(r); });
  server.Handle("POST", b + "activities",
                [st](server::Request& r) { return st->CreateActivity(r); });
  server.Handle("PUT", b + "activities/{id}/progress",
                [st](server::Request& r) { return st->ActivityProgress(r); });
  server.Handle("PUT", b + "activities/{id}/completed",
                [st](server::Request& r) { return st->ActivityComplete(r); });
}

void TaskManager::Enqueue(QueuedTask queued) {
  std::lock_guard lock(state_->mu);
  State::Entry e;
  e.rec.state = "enqueued";
  e.since = Clock::now();
  e.hb_timeout = state_->options.heartbeat_timeout;
  // A heartbeat_timeout of 0 derives the timeout from the task: "30s" gives 30000 ms; an
  // unparseable or zero interval gives 60 s.
  if (e.hb_timeout.count() == 0) {
    auto d = strx::ParseDuration(queued.heartbeat_interval);
    e.hb_timeout = d.ok() && d->count() > 0
                       ? std::chrono::duration_cast<std::chrono::milliseconds>(*d)
                       : std::chrono::milliseconds(60000);
  }
  const int64_t id = queued.id;
  e.queued = std::move(queued);
  // An id that already exists has its entry, record included, replaced.
  state_->tasks[id] = std::move(e);
  state_->queued.push_back(id);
  // Wakes polls waiting for a task.
  state_->cv.notify_all();
}

void TaskManager::Script(Call call, std::vector<Fault> faults) {
  std::lock_guard lock(state_->mu);
  auto& q = state_->faults[call];
  // New faults go after those still queued for the call.
  q.insert(q.end(), faults.begin(), faults.end());
}

void TaskManager::AnswerHeartbeats(int64_t task_id, HeartbeatAnswer answer) {
  std::lock_guard lock(state_->mu);
  // at() throws for an unknown task id.
  state_->tasks.at(task_id).answer = answer;
}

TaskManager::TaskRecord TaskManager::Task(int64_t id) const {
  std::lock_guard lock(state_->mu);
  return state_->tasks.at(id).rec;
}

bool TaskManager::WaitFor(int64_t id, const std::function<bool(const TaskRecord&)>& pred,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // pred is checked again on each notify and finally at the timeout, whose result is returned; an
  // unknown id throws.
  return state_->cv.wait_for(lock, timeout, [&] { return pred(state_->tasks.at(id).rec); });
}

int64_t TaskManager::Polls() const {
  std::lock_guard lock(state_->mu);
  return state_->polls;
}

int64_t TaskManager::OpenPolls() const {
  std::lock_guard lock(state_->mu);
  return state_->open_polls;
}

std::vector<std::string> TaskManager::PollTokens() const {
  std::lock_guard lock(state_->mu);
  return state_->poll_tokens;
}

ServiceGate& TaskManager::Gate() const { return state_->gate; }

}  // namespace cloudfake
