/*
 * Wraps handlers on an httpfake::Server so that each request of a route goes through one shared
 * State. The State holds the injected replies, the access check, the set of recorded routes and
 * the request log. Route, OpenRoute and Fallback each register a lambda that owns a shared_ptr to
 * the State. Each lambda calls State::Answer, which logs the request first and then answers it
 * from an injected reply, a refusal by the check, or the route's handler. The log and the check
 * are guarded by the State's one mutex.
 */
#include "testing/clusterfake/stateful_fake.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "testing/cloudfake/json_reply.h"
#include "testing/httpfake/scripted_replies.h"

namespace clusterfake {

struct StatefulFake::State {
  explicit State(httpfake::Server& s) : server(s) {}

  httpfake::Server& server;
  httpfake::ScriptedReplies injected;
  mutable std::mutex mu;
  Check check;
  // Pairs of method and route pattern; the fallback's pattern is "", so Record("GET", "") covers
  // the GETs that no route takes.
  std::set<std::pair<std::string, std::string>> recorded;  // method, pattern
  std::vector<Logged> log;

  // The answer to a request of the route `pattern`: injected, refused or served.
  server::Response Answer(const std::string& pattern, bool checked, const server::Handler& handler,
                          server::Request& req) {
    // The entry is written as kServed before the outcome is known and corrected later through its
    // index. An index is kept rather than a reference because a later push_back may reallocate the
    // log.
    const std::optional<size_t> at = Append(req, pattern);
    if (std::optional<httpfake::Reply> reply = injected.Take(req)) {
      SetOutcome(at, Outcome::kInjected);
      return server.Play(*reply, req);
    }
    // False only for OpenRoute, so an open route goes straight from the injected replies to its
    // handler.
    if (checked) {
      Check c;
      {
        std::lock_guard l(mu);
        // The check is copied under the lock and called without it, so SetCheck may run meanwhile
        // and the check may call methods that take mu without locking it twice.
        c = check;
      }
      if (c) {
        if (std::optional<server::Response> refusal = c(req)) {
          SetOutcome(at, Outcome::kRefused);
          return *refusal;
        }
      }
    }
    // The log entry keeps the kServed it was written with.
    return handler(req);
  }

  // The request's place in the log; none when its route is not recorded.
  std::optional<size_t> Append(const server::Request& req, const std::string& pattern) {
    std::lock_guard l(mu);
    // Example: after Record("POST", "/login"), a GET of "/login" is answered but not logged.
    if (!recorded.count({req.method, pattern})) return std::nullopt;
    log.push_back(
        {req.method, pattern, req.path, req.query, req.headers, req.body, Outcome::kServed});
    return log.size() - 1;
  }

  void SetOutcome(std::optional<size_t> at, Outcome outcome) {
    // A request of a route that is not recorded has no entry to update.
    if (!at) return;
    std::lock_guard l(mu);
    log[*at].outcome = outcome;
  }
};

StatefulFake::StatefulFake(httpfake::Server& server)
    : state_(std::make_shared<State>(server)), server_(&server) {}

void StatefulFake::SetCheck(Check check) {
  std::lock_guard l(state_->mu);
  state_->check = std::move(check);
}

void StatefulFake::Route(const std::string& method, const std::string& pattern,
                         server::Handler handler) {
  // The captured pattern is the route's, so "/items/1" is logged under "/items/{id}" and Log must
  // be asked with the pattern.
  server_->Handle(method, pattern,
                  [st = state_, pattern, handler = std::move(handler)](server::Request& req) {
                    return st->Answer(pattern, true, handler, req);
                  });
}

void StatefulFake::OpenRoute(const std::string& method, const std::string& pattern,
                             server::Handler handler) {
  server_->Handle(method, pattern,
                  [st = state_, pattern, handler = std::move(handler)](server::Request& req) {
                    return st->Answer(pattern, false, handler, req);
                  });
}

void StatefulFake::Fallback(server::Handler handler) {
  // The server's fallback answers with a reply that it plays itself; an answer that takes
  // the connection over (an injected drop or stall) goes on as the reply's raw takeover.
  server_->Fallback([st = state_, handler = std::move(handler)](const server::Request& req) {
    // Answer and the handlers take a mutable request, but the fallback receives a const one.
    server::Request r = req;
    // The empty pattern is what Record and Log name the fallback by.
    server::Response resp = st->Answer("", true, handler, r);
    httpfake::Reply reply;
    reply.status = resp.status;
    reply.headers = std::move(resp.headers);
    reply.body = std::move(resp.body);
    // A takeover (a drop or stall from an injected reply) moves over as the raw part, which the
    // server plays in place of a normal answer.
    reply.raw = std::move(resp.takeover);
    return reply;
  });
}

void StatefulFake::Inject(const std::string& method, const std::string& path,
                          std::vector<httpfake::Reply> replies) {
  // Keyed by the concrete method and path, not by the route pattern.
  state_->injected.Push(method, path, std::move(replies));
}

void StatefulFake::Record(const std::string& method, const std::string& pattern) {
  std::lock_guard l(state_->mu);
  // A set, so recording the same route twice keeps one key.
  state_->recorded.insert({method, pattern});
}

std::vector<StatefulFake::Logged> StatefulFake::Log(std::string_view method,
                                                    std::string_view pattern) const {
  std::vector<Logged> out;
  // Compares exactly: Log("GET", "") returns the fallback's GETs, and a pattern that was never
  // recorded returns an empty vector.
  std::lock_guard l(state_->mu);
  for (const Logged& e : state_->log) {
    if (e.method == method && e.pattern == pattern) out.push_back(e);
  }
  return out;
}

server::Response StatefulFake::Json(int status, const nlohmann::json& body) {
  return cloudfake::JsonResponse(status, body.dump());
}

}  // namespace clusterfake
