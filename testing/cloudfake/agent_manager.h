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
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/korvane/agent_manager/agent.h"
#include "testing/httpfake/fake_server.h"

namespace cloudfake {

class AgentManager {
 public:
  explicit AgentManager(httpfake::Server& server, std::string base_path = "");

  void Add(const agent_manager::Agent& agent);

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
