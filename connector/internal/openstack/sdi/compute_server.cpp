#include "connector/internal/openstack/sdi/compute_server.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "connector/internal/openstack/nova/fields.h"
#include "connector/internal/openstack/sdi/compute_servers.h"
#include "connector/internal/openstack/sdi/status_error.h"

namespace sdi {

void from_json(const nlohmann::json& j, Server& s) {
  from_json(j, static_cast<nova::Server&>(s));
  from_json(j, static_cast<nova::ServerExtendedStatus&>(s));
  from_json(j, static_cast<nova::ServerExtendedAttributes&>(s));
  s.image_metadata = nova::TextMapMember(j, "image_metadata");
  s.guest_agent = nova::TextMapMember(j, "guest_agent");
}

ServerWaitResult Server::Wait(const core::Context& ctx, const ServerPredicate& predicate,
                              const std::vector<WaitOption>& opts) const {
  ComputeServiceServers::WaitResult r = compute.Servers().Wait(ctx, id, predicate, opts);
  ServerWaitResult out{r.server ? std::move(*r.server) : *this, std::move(r.error)};
  return out;
}

core::Error Server::FaultAsError() const {
  const nova::Fault f = fault.value_or(nova::Fault{});
  std::string text = "server fault " + std::to_string(f.code);
  if (!f.message.empty()) text += ": " + f.message;
  if (!f.details.empty()) text += ": " + f.details;
  return core::New(std::move(text));
}

bool Server::IsShelved() const { return status == "SHELVED" || status == "SHELVED_OFFLOADED"; }

bool Server::StatusAllowsShelving() const {
  return status == "ACTIVE" || status == "PAUSED" || status == "SHUTOFF" || status == "SUSPENDED";
}

std::pair<bool, core::Error> ServerCreationFinished(const Server* s, const core::Error& get_err) {
  if (!s) return {true, get_err};
  if (s->status == "BUILD") return {false, core::New("server is still building")};
  if (s->status == "ACTIVE" || s->status == "SHUTOFF") return {true, {}};
  if (s->status == "ERROR") return {true, s->FaultAsError()};
  return {true, core::New("unexpected server status " + s->status)};
}

std::pair<bool, core::Error> ServerDeletionFinished(const Server* s, const core::Error& get_err) {
  if (!s) {
    if (httperr::StatusOf(Cause(get_err)) == 404) return {true, {}};
    return {true, get_err};
  }
  if (s->task_state == "deleting") return {false, core::New("server is still deleting")};
  if (s->status == "DELETED") return {false, core::New("server is deleted but still visible")};
  if (s->status == "ERROR") return {true, s->FaultAsError()};
  return {true, core::New("unexpected status " + s->status +
                          " while waiting for deletion of server " + s->id)};
}

std::pair<bool, core::Error> ServerUnshelvingFinished(const Server* s, const core::Error& get_err) {
  if (!s) return {true, get_err};
  if (s->status == "ACTIVE") return {true, {}};
  if (s->status == "ERROR") return {true, s->FaultAsError()};
  return {false, core::New("server is still not unshelved (" + s->status + ")")};
}

ServerPredicate ServerHasStatus(std::vector<std::string> statuses) {
  return [statuses = std::move(statuses)](
             const Server* s, const core::Error& get_err) -> std::pair<bool, core::Error> {
    if (!s) return {true, get_err};
    if (std::find(statuses.begin(), statuses.end(), s->status) != statuses.end()) return {true, {}};
    if (s->status == "ERROR") return {true, s->FaultAsError()};
    return {false, core::New("server has inappropriate status " + s->status)};
  };
}

}  // namespace sdi
