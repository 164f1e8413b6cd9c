// Server: one server as the compute service reports it (the base object, the extended status
// and attributes, and the cluster's image-metadata and guest-agent extensions, all read from
// the same "server" object), with a copy of the compute facade, so that operations on the
// record run on the same client. Also the predicates of the compute wait.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

#include "connector/internal/openstack/nova/server.h"
#include "connector/internal/openstack/sdi/compute_service.h"
#include "connector/internal/openstack/sdi/wait.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/jsonrec/table_codec.h"

namespace sdi {

// "image_metadata": the properties of the image the server was made from.
struct QKImageMetadata {
  std::map<std::string, std::string> image_metadata;
};

// "guest_agent": what the guest agent inside the server reports.
struct GuestAgentMetadata {
  std::map<std::string, std::string> guest_agent;
};

struct Server;

// A predicate of the compute wait: given the server of the latest get (null when the get
// failed) and the get's error, (done, error) as Wait expects.
using ServerPredicate =
    std::function<std::pair<bool, core::Error>(const Server*, const core::Error&)>;

struct ServerWaitResult;

struct Server : nova::Server,
                nova::ServerExtendedStatus,
                nova::ServerExtendedAttributes,
                QKImageMetadata,
                GuestAgentMetadata {
  ComputeService compute;

  // The compute wait on this server's id; when it fails before any server was read, the
  // result holds this record.
  ServerWaitResult Wait(const core::Context& ctx, const ServerPredicate& predicate,
                        const std::vector<WaitOption>& opts = {}) const;
  // "server fault <code>", then ": <message>" when there is one, then ": <details>" when
  // there are any.
  core::Error FaultAsError() const;
  // Status "SHELVED" or "SHELVED_OFFLOADED".
  bool IsShelved() const;
  // Status "ACTIVE", "PAUSED", "SHUTOFF" or "SUSPENDED".
  bool StatusAllowsShelving() const;
};

// Reads the base object and every extension from one "server" object.

struct ServerWaitResult {
  Server server;
  core::Error error;
};

// Creation: BUILD waits ("server is still building"); ACTIVE and SHUTOFF are done; ERROR is
// done with the fault; any other status is done with "unexpected server status <status>".
std::pair<bool, core::Error> ServerCreationFinished(const Server* s, const core::Error& get_err);
// Deletion: a 404 of the get is done and succeeds; task state "deleting" and status DELETED
// wait; ERROR is done with the fault; anything else is done with "unexpected status <status>
// while waiting for deletion of server <id>".
std::pair<bool, core::Error> ServerDeletionFinished(const Server* s, const core::Error& get_err);
// Unshelving: ACTIVE is done; ERROR is done with the fault; anything else waits.
std::pair<bool, core::Error> ServerUnshelvingFinished(const Server* s, const core::Error& get_err);
// Done at any of `statuses`; ERROR (when not among them) is done with the fault; anything
// else waits ("server has inappropriate status <status>").
ServerPredicate ServerHasStatus(std::vector<std::string> statuses);

}  // namespace sdi

JSONREC_DECLARE_CODEC(sdi::Server);
