/*
 * Fakes the agent list and delete routes over a shared State holding the registered agents, a log
 * of deletes, pending probes and an outage status, all under one mutex. Both handlers ask Down
 * first, so during an outage nothing is listed, removed or logged. A list request first runs the
 * probes and moves each agent a probe yields into the list. It then encodes the agents whose
 * fields match the query.
 */
#include "testing/cloudfake/agent_manager.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "pkg/jsonrec/record.h"
#include "pkg/urlx/query.h"
#include "testing/cloudfake/json_reply.h"

namespace cloudfake {

struct AgentManager::State {
  mutable std::mutex mu;
  std::vector<agent_manager::Agent> agents;
  std::vector<Delete> deletes;
  std::vector<Probe> probes;
  // Zero means the service is up; any other value is the HTTP status that every request gets.
  int outage = 0;

  // The answer of a service that is down; none while it is up.
  std::optional<server::Response> Down() const {
    std::lock_guard lock(mu);
    if (outage == 0) return std::nullopt;
    server::Response resp;
    resp.status = outage;
    return resp;
  }

  // Asks the probes outside the lock (a probe may call another fake) and adds what they give.
  void RunProbes() {
    // The probes are taken out under the lock and called without it, so a probe that queries
    // another fake, or takes time, does not hold up Add or the handlers.
    std::vector<Probe> pending;
    {
      std::lock_guard lock(mu);
      pending.swap(probes);
    }
    std::vector<Probe> keep;
    std::vector<agent_manager::Agent> ready;
    for (Probe& p : pending) {
      if (auto a = p()) {
        ready.push_back(std::move(*a));
      } else {
        keep.push_back(std::move(p));
      }
    }
    std::lock_guard lock(mu);
    for (auto& a : ready) agents.push_back(std::move(a));
    // The kept probes are appended rather than swapped back, so probes that AddWhenReady added
    // while these ran are not lost; a probe that gave an agent is dropped.
    for (auto& p : keep) probes.push_back(std::move(p));
  }

  static bool Matches(const agent_manager::Agent& a, const urlx::Values& q) {
    auto want = [&](const char* key, const std::string& have) {
      return !q.Has(key) || q.Get(key) == have;
    };
    const bool in_unit =
        !q.Has("unit") || std::any_of(a.units.begin(), a.units.end(),
                                      [&](auto& u) { return u.name == q.Get("unit"); });
    // An absent query key matches anything. An agent with no cluster matches only an empty
    // cluster_id, and online is compared as "true" or "false".
    return want("tenant_id", a.tenant.id) && want("id", a.id.String()) &&
           want("cluster_id", a.cluster_id ? a.cluster_id->String() : "") &&
           want("online", a.online ? "true" : "false") && want("hostname", a.host_name) && in_unit;
  }

  server::Response List(const server::Request& req) {
    const urlx::Values q = urlx::ParseQueryKeepValid(req.query);
    // RunProbes runs before mu is taken here because it locks mu itself.
    RunProbes();
    std::lock_guard lock(mu);
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const auto& a : agents) {
      if (Matches(a, q)) items.push_back(jsonrec::Encode(a));
    }
    return JsonResponse(200, nlohmann::ordered_json{{"items", std::move(items)}}.dump());
  }

  server::Response Remove(const server::Request& req) {
    const urlx::Values q = urlx::ParseQueryKeepValid(req.query);
    Delete d;
    if (const auto* ids = q.Find("id")) d.ids = *ids;
    d.unregister = q.Get("unregister");
    d.force = q.Get("force");
    std::lock_guard lock(mu);
    std::erase_if(agents, [&](const agent_manager::Agent& a) {
      // A delete that names no id removes every agent, and the Delete is logged whether or not
      // anything matched.
      return d.ids.empty() || std::find(d.ids.begin(), d.ids.end(), a.id.String()) != d.ids.end();
    });
    deletes.push_back(std::move(d));
    server::Response resp;
    resp.status = 204;
    return resp;
  }
};

AgentManager::AgentManager(httpfake::Server& server, std::string base_path)
    : state_(std::make_shared<State>()) {
  // base_path is prefixed as is, so the default "" gives /api/agent_manager/v2/agents.
  const std::string path = base_path + "/api/agent_manager/v2/agents";
  server.Handle("GET", path, [st = state_](server::Request& req) {
    if (auto down = st->Down()) return *down;
    return st->List(req);
  });
  server.Handle("DELETE", path, [st = state_](server::Request& req) {
    if (auto down = st->Down()) return *down;
    return st->Remove(req);
  });
}

void AgentManager::Add(const agent_manager::Agent& agent) {
  std::lock_guard lock(state_->mu);
  state_->agents.push_back(agent);
}

void AgentManager::SetOutage(int status) {
  std::lock_guard lock(state_->mu);
  state_->outage = status;
}

void AgentManager::AddWhenReady(Probe probe) {
  std::lock_guard lock(state_->mu);
  state_->probes.push_back(std::move(probe));
}

std::vector<agent_manager::Agent> AgentManager::Agents() const {
  std::lock_guard lock(state_->mu);
  return state_->agents;
}

std::vector<AgentManager::Delete> AgentManager::Deletes() const {
  std::lock_guard lock(state_->mu);
  return state_->deletes;
}

size_t AgentManager::Count() const {
  std::lock_guard lock(state_->mu);
  return state_->agents.size();
}

}  // namespace cloudfake
