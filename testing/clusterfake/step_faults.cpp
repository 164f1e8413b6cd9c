/*
 * Adds a server interceptor that logs and delays every request and counts the requests that change
 * something. It fails or drops the change chosen with Arm. Several servers can share one State
 * through their interceptors, so the count runs across all of them. Arm resets the count, the logs
 * and the fired and killed flags, but keeps the hook and the latency. Each fault decision is made
 * under the mutex; the sleep, the hook and the wrapped handler run outside it.
 */
#include "testing/clusterfake/step_faults.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace clusterfake {

struct StepFaults::State {
  mutable std::mutex mu;
  // Each change raises the count before it is compared, so the first change is 1 and an armed_at
  // of 0 never matches.
  size_t armed_at = 0;  // 0: no fault
  Kind kind = Kind::kFail;
  size_t changes = 0;
  std::vector<std::string> log;
  bool fired = false;
  bool killed = false;  // a kKill fired: later changes are dropped unmade
  std::function<void()> hook;
  std::chrono::nanoseconds latency{0};
  std::vector<std::string> calls;
};

StepFaults::StepFaults() : state_(std::make_shared<State>()) {}

bool StepFaults::IsChange(const std::string& method, const std::string& path) {
  // Any other method (GET, HEAD and so on) is never a change.
  if (method != "POST" && method != "PUT" && method != "PATCH" && method != "DELETE") return false;
  auto ends_with = [&](const std::string& tail) {
    return path.size() >= tail.size() &&
           path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
  };
  // Logins are recognised by the path's ending alone, so "/v3/auth/tokens" on any prefix is not
  // counted.
  return !ends_with("/auth/tokens") && !ends_with("/api/v2/login");
}

void StepFaults::Attach(httpfake::Server& server) {
  // The State is shared with every wrapped handler, which can outlive this StepFaults object.
  server.Intercept([state = state_](server::Handler next) -> server::Handler {
    return [state, next = std::move(next)](server::Request& req) -> server::Response {
      std::chrono::nanoseconds latency{0};
      {
        std::lock_guard lock(state->mu);
        // Recorded for every request, before the latency and whether it is a change or not.
        state->calls.push_back(req.method + " " + req.target);
        latency = state->latency;
      }
      // The sleep happens outside the lock, so concurrent requests wait side by side and the
      // accessors are not held up.
      if (latency.count() > 0) std::this_thread::sleep_for(latency);
      if (!IsChange(req.method, req.path)) return next(req);
      bool hit = false;
      bool dead = false;
      Kind kind = Kind::kFail;
      std::function<void()> hook;
      {
        std::lock_guard lock(state->mu);
        // Counted even when nothing is armed, which is what lets a dry run count an operation's
        // steps.
        ++state->changes;
        state->log.push_back(req.method + " " + req.path);
        dead = state->killed;
        // Example after Arm(2): the first change makes changes 1, which is no hit; the second
        // makes 2, which hits. Later changes exceed 2, so the fault fires once per Arm.
        if (!dead && state->armed_at != 0 && state->changes == state->armed_at) {
          hit = true;
          kind = state->kind;
          state->fired = true;
          state->killed = kind == Kind::kKill;
          // The hook is copied out so it runs without the lock and may call this object's
          // accessors.
          hook = state->hook;
        }
      }
      if (dead) {
        server::Response dropped;
        // The request after a kill is neither passed on nor answered.
        dropped.takeover = [](int) {};
        return dropped;
      }
      if (!hit) return next(req);
      // The hook runs before next, so with kDropAfter the hook sees the cluster without the
      // faulted change.
      if (hook) hook();
      server::Response res;
      switch (kind) {
        case Kind::kFail:
          res.status = 500;
          res.headers.Set("Content-Type", "application/json");
          // The body is {"error":{"code":500,"message":"step fault"}}, and the wrapped handler
          // never runs.
          res.body = nlohmann::json{{"error", {{"code", 500}, {"message", "step fault"}}}}.dump();
          return res;
        case Kind::kDrop:
          res.takeover = [](int) {};
          return res;
        case Kind::kDropAfter:
        case Kind::kKill: {
          (void)next(req);  // the change is made; its answer is lost on purpose
          server::Response dropped;
          dropped.takeover = [](int) {};
          return dropped;
        }
      }
      return next(req);
    };
  });
}

void StepFaults::Arm(size_t n, Kind kind) {
  std::lock_guard lock(state_->mu);
  state_->armed_at = n;
  state_->kind = kind;
  // Only the counters and logs restart; the hook and the latency stay.
  state_->changes = 0;
  state_->log.clear();
  state_->calls.clear();
  state_->fired = false;
  state_->killed = false;
}

// An armed_at of 0 never matches a count, so this disarms.
void StepFaults::Reset() { Arm(0); }

void StepFaults::SetLatency(std::chrono::nanoseconds latency) {
  std::lock_guard lock(state_->mu);
  state_->latency = latency;
}

std::vector<std::string> StepFaults::Calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

void StepFaults::OnFire(std::function<void()> hook) {
  std::lock_guard lock(state_->mu);
  state_->hook = std::move(hook);
}

size_t StepFaults::Changes() const {
  std::lock_guard lock(state_->mu);
  return state_->changes;
}

std::vector<std::string> StepFaults::Log() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

bool StepFaults::Fired() const {
  std::lock_guard lock(state_->mu);
  return state_->fired;
}

}  // namespace clusterfake
