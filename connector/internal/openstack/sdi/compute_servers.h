// The server operations of the compute service: "servers.create", "servers.get",
// "servers.list", "servers.delete", the actions "servers.start", "servers.stop",
// "servers.shelve" and "servers.unshelve", the compute wait, and the two composite operations
// "create-server" (create, then wait until built) and "delete-server" (wait until deletable,
// delete, wait until gone), which the operation metrics count.
//
//   auto vm = nova.Servers().CreateAndWait(ctx, opts, {sdi::WithServerCreateAndWaitCleanup(
//       [&](const core::Context& ctx, const sdi::Server& s, const core::Error& err) {
//         ignoring::Call(...delete s.id...);
//         return err;
//       })});
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "connector/internal/openstack/nova/server_create_opts.h"
#include "connector/internal/openstack/sdi/compute_server.h"
#include "connector/internal/openstack/sdi/compute_server_list_opts.h"
#include "connector/internal/openstack/sdi/compute_service.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace sdi {

// Called by "create-server" when the wait for the new server fails, with the server that the
// create answered and the wait's error; returns the error to report.
using ServerCreateAndWaitCleanup =
    std::function<core::Error(const core::Context&, const Server&, const core::Error&)>;

// Called by "create-server" as soon as the create was answered, before the wait, with the new
// server (its id), so that the caller can write it down before anything else can fail.
using ServerCreatedHook = std::function<void(const Server&)>;

struct serverCreateAndWaitOptions {
  ServerCreateAndWaitCleanup cleanup;
  ServerCreatedHook created;
};
using ServerCreateAndWaitOption = std::function<void(serverCreateAndWaitOptions&)>;

// Replaces the default cleanup (which returns the wait's error unchanged).
ServerCreateAndWaitOption WithServerCreateAndWaitCleanup(ServerCreateAndWaitCleanup cleanup);
ServerCreateAndWaitOption WithServerCreatedHook(ServerCreatedHook created);

class ComputeServiceServers : public Facade {
 public:
  using Facade::Facade;

  // POST servers with the request's body; 200 or 202. The answer's "server" (the service
  // answers little more than the id and the admin password).
  core::Result<Server> Create(const core::Context& ctx,
                              const nova::ServerCreateOptsBuilder& opts) const;
  // GET servers/{id}; 200 or 203.
  core::Result<Server> Get(const core::Context& ctx, const std::string& id) const;
  // GET servers/detail with the query, all pages ("servers_links"); 200.
  core::Result<std::vector<Server>> List(const core::Context& ctx,
                                         const ServerListOpts& opts) const;
  // DELETE servers/{id}; 202 or 204.
  core::Error Delete(const core::Context& ctx, const std::string& id) const;
  // POST servers/{id}/action {"os-start": null}; 201 or 202.
  core::Error Start(const core::Context& ctx, const std::string& id) const;
  // POST servers/{id}/action {"os-stop": null}; 201 or 202.
  core::Error Stop(const core::Context& ctx, const std::string& id) const;
  // POST servers/{id}/action {"shelve": null}; 200, 201 or 202.
  core::Error Shelve(const core::Context& ctx, const std::string& id) const;
  // POST servers/{id}/action {"unshelve": null}; 200, 201 or 202.
  core::Error Unshelve(const core::Context& ctx, const std::string& id) const;

  // Polls "servers.get" (at once, then every second, at most 24 hours) and hands each result
  // to the predicate. The server of the last successful get (none when there was none) and
  // the wait's error.
  struct WaitResult {
    std::optional<Server> server;
    core::Error error;
  };
  WaitResult Wait(const core::Context& ctx, const std::string& id, const ServerPredicate& predicate,
                  const std::vector<WaitOption>& opts = {}) const;

  // "create-server": creates the server and waits until it is ACTIVE or SHUTOFF. When the
  // wait fails, the cleanup is called and its error returned (the metrics count the wait's
  // error). A cleanup that returns no error cannot turn the failure into a success: the
  // wait's error is returned then.
  core::Result<Server> CreateAndWait(
      const core::Context& ctx, const nova::ServerCreateOptsBuilder& opts,
      const std::vector<ServerCreateAndWaitOption>& options = {}) const;
  // "delete-server": waits until the server is in a status that allows the delete, deletes
  // it and waits until it is gone. A server that does not exist is a success without a
  // delete.
  core::Error DeleteAndWait(const core::Context& ctx, const std::string& id) const;

 private:
  ComputeService Compute() const { return ComputeService(holder_); }
};

}  // namespace sdi
