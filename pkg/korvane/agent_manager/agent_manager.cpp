/*
 * Implements the agent manager client over REST. NewHTTPClient builds an HTTPClient whose URL is
 * the base plus the agents path and whose REST client wraps a JSON client over the given
 * transport. DeleteAgents and ListAgents each fill a rest_client::Request with the caller's
 * context, method, URL and query parameters, hand it to that REST client, and turn its error into
 * the texts the interface promises.
 */
#include "pkg/korvane/agent_manager/agent_manager.h"

#include "pkg/clients/json_client/json_client.h"
#include "pkg/clients/rest_client/rest_client.h"
#include "pkg/clients/rest_client/target.h"

namespace agent_manager {

const core::Error kAgentManagerCommunication = core::New("communication error");

namespace {

// "<a>: <b>" with both errors in its tree.
class BothNode final : public core::ErrorNode {
 public:
  BothNode(core::Error a, core::Error b) : a_(std::move(a)), b_(std::move(b)) {}
  std::string Text() const override { return a_.text() + ": " + b_.text(); }
  // Both errors are returned, so a 500 delete error matches kAgentManagerCommunication and still
  // exposes the REST error's own type, such as the HTTP status error.
  std::vector<core::Error> Joined() const override { return {a_, b_}; }

 private:
  core::Error a_;
  core::Error b_;
};

std::string Bool(bool b) { return b ? "true" : "false"; }

class HTTPClient final : public AgentManager {
 public:
  HTTPClient(std::string base_url, http_client::ClientPtr transport)
      : agents_url_(std::move(base_url) + "/api/agent_manager/v2/agents"),
        rest_(rest_client::New(json_client::New(std::move(transport)))) {}

  core::Error DeleteAgents(const core::Context& ctx, const std::vector<uuidx::UUID>& ids,
                           bool unregister, bool force) const override {
    // Returns before building a request: with no ids there would be no id filter in the query.
    if (ids.empty()) return {};
    rest_client::Request req;
    req.context = ctx;
    req.method = "DELETE";
    req.url = agents_url_;
    // Add rather than Set, so each id becomes its own repeated "id" parameter, as in id=A&id=B.
    for (const uuidx::UUID& id : ids) req.params.Add("id", id.String());
    req.params.Set("unregister", Bool(unregister));
    req.params.Set("force", Bool(force));
    auto out = rest_->Do(req);
    if (!out.err) return {};
    // The response is checked before its status is read, since a failed call may carry an error
    // with no response.
    if (out.response && out.response->status == 500) {
      return core::Make<BothNode>(kAgentManagerCommunication, out.err);
    }
    return core::Wrap(out.err, "failed to delete agents");
  }

  core::Result<std::vector<Agent>> ListAgents(const core::Context& ctx,
                                              const ListAgentParams& params) const override {
    rest_client::Request req;
    req.context = ctx;
    req.method = "GET";
    req.url = agents_url_;
    if (params.tenant_id) req.params.Set("tenant_id", *params.tenant_id);
    if (params.cluster_id) req.params.Set("cluster_id", params.cluster_id->String());
    if (params.agent_id) req.params.Set("id", params.agent_id->String());
    if (params.unit_name) req.params.Set("unit", *params.unit_name);
    if (params.online) req.params.Set("online", Bool(*params.online));
    if (params.hostname) req.params.Set("hostname", *params.hostname);
    AgentList list;
    auto out = rest_->Do(req, rest_client::Into(&list));
    if (out.err) return core::Wrap(out.err, "failed to list available agents");
    return std::move(list.items);
  }

 private:
  std::string agents_url_;
  rest_client::ClientPtr rest_;
};

}  // namespace

AgentManagerPtr NewHTTPClient(std::string base_url, http_client::ClientPtr transport) {
  return std::make_shared<HTTPClient>(std::move(base_url), std::move(transport));
}

}  // namespace agent_manager
