/*
 * Runs the server calls of the compute service through the facade's holder and builds the
 * composite create and delete flows on top of them. Get, Create and List attach a compute facade
 * to each returned server, so record methods such as Wait reach the same client. Wait polls Get
 * through the shared wait loop and leaves the stop decision to a predicate. CreateAndWait and
 * DeleteAndWait combine a create or delete with such waits under one operation tracking, which
 * reads the recorded error when the tracking object is destroyed.
 */
#include "connector/internal/openstack/sdi/compute_servers.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/sdi/operation.h"
#include "connector/internal/openstack/sdi/post_action.h"
#include "connector/internal/openstack/sdi/status_error.h"

namespace sdi {

namespace {

// The statuses from which a server may be deleted; in any other (a reboot, a resize, a
// migration, a shelve not yet offloaded) "delete-server" waits first.
const std::vector<std::string> kDeletableStatuses = {
    "ACTIVE", "BUILD",     "SHUTOFF", "RESCUE", "SHELVED_OFFLOADED",
    "PAUSED", "SUSPENDED", "ERROR",   "UNKNOWN"};

// Builds the body {action: null}, for example {"os-start": null}, and sets discard_answer so the
// reply body is not decoded.
Call ActionCall(const std::string& id, const char* action, std::vector<int> ok) {
  Call c = Call::WithBody("POST", {"servers", id, "action"}, nlohmann::json{{action, nullptr}},
                          std::move(ok));
  c.discard_answer = true;
  return c;
}

}  // namespace

ServerCreateAndWaitOption WithServerCreateAndWaitCleanup(ServerCreateAndWaitCleanup cleanup) {
  // Each option overwrites one field of the options struct, so when the same option is given twice
  // the last one wins.
  return [cleanup = std::move(cleanup)](serverCreateAndWaitOptions& o) { o.cleanup = cleanup; };
}

ServerCreateAndWaitOption WithServerCreatedHook(ServerCreatedHook created) {
  return [created = std::move(created)](serverCreateAndWaitOptions& o) { o.created = created; };
}

core::Result<Server> ComputeServiceServers::Create(
    const core::Context& ctx, const nova::ServerCreateOptsBuilder& opts) const {
  auto body = opts.ToServerCreateMap();
  if (!body.ok()) return body.error();
  auto got =
      RunCreateOperation<Server>(holder_, ctx, "servers.create",
                                 Call::WithBody("POST", {"servers"}, *body, {200, 202}), "server");
  if (!got.ok()) return got.error();
  // The facade is attached after decoding so that created->Wait in CreateAndWait polls through
  // this holder.
  got->compute = Compute();
  return got;
}

core::Result<Server> ComputeServiceServers::Get(const core::Context& ctx,
                                                const std::string& id) const {
  auto got = RunObjectOperation<Server>(holder_, ctx, "servers.get",
                                        Call::Get({"servers", id}, {200, 203}), "server");
  if (!got.ok()) return got.error();
  got->compute = Compute();
  return got;
}

core::Result<std::vector<Server>> ComputeServiceServers::List(const core::Context& ctx,
                                                              const ServerListOpts& opts) const {
  Call first = Call::Get({"servers", "detail"});
  first.query = opts.ToQuery();
  auto got = RunListOperation<Server>(holder_, ctx, "servers.list", first,
                                      {"servers", PageStyle::kCollectionLinks, ""});
  if (!got.ok()) return got.error();
  for (Server& s : *got) s.compute = Compute();
  return got;
}

core::Error ComputeServiceServers::Delete(const core::Context& ctx, const std::string& id) const {
  return RunRequestOperation(holder_, ctx, "servers.delete", Call::Delete({"servers", id}), true);
}

core::Error ComputeServiceServers::Start(const core::Context& ctx, const std::string& id) const {
  return RunRequestOperation(holder_, ctx, "servers.start", ActionCall(id, "os-start", {201, 202}),
                             true);
}

core::Error ComputeServiceServers::Stop(const core::Context& ctx, const std::string& id) const {
  return RunRequestOperation(holder_, ctx, "servers.stop", ActionCall(id, "os-stop", {201, 202}),
                             true);
}

core::Error ComputeServiceServers::Shelve(const core::Context& ctx, const std::string& id) const {
  // Shelve and Unshelve build the path inside postAction, so the id is checked here before the
  // request runs.
  if (core::Error err = CheckPathSegments({"servers", id})) return err;
  return holder_.Do(ctx, "servers.shelve", [&](const ServiceClient& client) {
    return postAction(client, "servers", id, "shelve", nullptr, nullptr);
  });
}

core::Error ComputeServiceServers::Unshelve(const core::Context& ctx, const std::string& id) const {
  if (core::Error err = CheckPathSegments({"servers", id})) return err;
  return holder_.Do(ctx, "servers.unshelve", [&](const ServiceClient& client) {
    return postAction(client, "servers", id, "unshelve", nullptr, nullptr);
  });
}

ComputeServiceServers::WaitResult ComputeServiceServers::Wait(
    const core::Context& ctx, const std::string& id, const ServerPredicate& predicate,
    const std::vector<WaitOption>& opts) const {
  WaitResult out;
  core::Error err = sdi::Wait(
      ctx, holder_.clock(),
      [&]() -> std::pair<bool, core::Error> {
        auto got = Get(ctx, id);
        // A failed get is handed to the predicate with no server, and out.server keeps the last
        // server that was read successfully.
        if (!got.ok()) return predicate(nullptr, got.error());
        out.server = std::move(*got);
        return predicate(&*out.server, core::Error());
      },
      opts);
  out.error = std::move(err);
  return out;
}

core::Result<Server> ComputeServiceServers::CreateAndWait(
    const core::Context& ctx, const nova::ServerCreateOptsBuilder& opts,
    const std::vector<ServerCreateAndWaitOption>& options) const {
  serverCreateAndWaitOptions o;
  // The default cleanup is set before the options are applied, so a cleanup given as an option
  // replaces it.
  o.cleanup = [](const core::Context&, const Server&, const core::Error& err) { return err; };
  for (const auto& opt : options) opt(o);

  // The tracking reads `recorded` when it goes out of scope, after the return value is made:
  // every return copies it (a plain `return recorded;` would move it out first).
  core::Error recorded;
  OperationTracking tracking = holder_.StartTracking("create-server", &recorded);
  auto record = [&](const core::Error& err) {
    recorded = err;
    return err;
  };

  auto created = Create(ctx, opts);
  if (!created.ok()) return record(created.error());
  if (o.created) o.created(*created);
  // Polls until ServerCreationFinished ends the wait: for example, BUILD keeps polling, while
  // ACTIVE returns the polled server with no error.
  ServerWaitResult waited = created->Wait(ctx, ServerCreationFinished);
  if (!waited.error) return std::move(waited.server);
  // The tracking gets the wait's error even when the cleanup reports a different one.
  recorded = waited.error;
  core::Error reported = o.cleanup(ctx, *created, waited.error);
  return reported ? reported : waited.error;
}

core::Error ComputeServiceServers::DeleteAndWait(const core::Context& ctx,
                                                 const std::string& id) const {
  core::Error recorded;  // see CreateAndWait: returned only as copies
  OperationTracking tracking = holder_.StartTracking("delete-server", &recorded);
  auto record = [&](const core::Error& err) {
    recorded = err;
    return err;
  };

  // Statuses outside the list, such as a reboot or resize in progress, keep this wait polling.
  // ERROR is in the list, so an errored server is still deleted.
  WaitResult deletable = Wait(ctx, id, ServerHasStatus(kDeletableStatuses));
  // A 404 from this first wait returns at once and leaves `recorded` empty, so the tracking counts
  // a server that does not exist as a success.
  if (deletable.error) {
    // Already gone: nothing to delete.
    if (httperr::StatusOf(Cause(deletable.error)) == 404) return {};
    return record(deletable.error);
  }
  if (core::Error err = Delete(ctx, id)) return record(err);
  // The error of the deletion wait, which is empty when the get answers 404, is both recorded and
  // returned.
  return record(Wait(ctx, id, ServerDeletionFinished).error);
}

}  // namespace sdi
