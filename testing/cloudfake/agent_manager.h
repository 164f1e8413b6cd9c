// AgentManager: the agent list and delete routes of the cloud's agent manager
// (/api/agent_manager/v2/agents), served by an httpfake::Server.
//
//   httpfake::Server server;
//   cloudfake::AgentManager am(server);
//   am.Add(agent);                                   // listed, filtered by the query
//   ... DeleteAgents(ctx, {id}, true, true) ...
//   EXPECT_EQ(am.Deletes().at(0).ids, std::vector<std::string>{id.String()});
//
// A delete removes the agents it names (all when it names none, as the service does) and is
// answered 204.
//
// An appliance's agent registers only once its VM is up: AddWhenReady takes a probe that the
// fake asks at every list request (before answering) and that gives the agent once its VM is
// ready (the test's probe looks at the compute fake), which is then listed from that request
// on. Stale agents of an older appliance are plain Add calls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/korvane/agent_manager/agent.h"
#include "testing/httpfake/fake_server.h"

namespace cloudfake {

class AgentManager {
 public:
  explicit AgentManager(httpfake::Server& server, std::string base_path = "");

  void Add(const agent_manager::Agent& agent);
  // Asked at every list request until it gives an agent, which is added then.
  using Probe = std::function<std::optional<agent_manager::Agent>()>;
  void AddWhenReady(Probe probe);
  // From now on every request is answered `status` with an empty body and changes nothing, as
  // a service that is down would answer; 0 serves again.
  void SetOutage(int status);
  // Every agent still registered.
  std::vector<agent_manager::Agent> Agents() const;

  struct Delete {
    std::vector<std::string> ids;
    std::string unregister;
    std::string force;
  };
  std::vector<Delete> Deletes() const;
  // Agents still registered.
  size_t Count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace cloudfake
