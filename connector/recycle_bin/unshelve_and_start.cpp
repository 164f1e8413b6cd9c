/*
 * Wakes one server. It reads the server and waits while it is busy, then skips it when it is gone
 * or ACTIVE. A shelved server is unshelved and waited on through the facade's unshelving
 * condition; anything else is sent a plain start. A 404 at the first read or during the wait
 * counts as success.
 */
#include "connector/recycle_bin/unshelve_and_start.h"

#include "connector/internal/openstack/sdi/compute_servers.h"
#include "connector/recycle_bin/server_poll.h"
#include "connector/recycle_bin/server_states.h"
#include "pkg/errorx/errorx.h"
#include "pkg/logcore/context.h"

namespace recycle_bin {

core::Error unshelveAndStartVM(const core::Context& ctx, const std::shared_ptr<openstack::Hub>& hub,
                               const std::string& project_id, const std::string& id) {
  if (!hub) return core::New("hub is nil");
  if (id.empty()) return core::New("serverID is empty");
  const logcore::Logger log = logcore::FromContext(ctx);
  const sdi::ComputeServiceServers servers = hub->Nova().Servers();
  auto skipGone = [&] {
    log.Info("skip start: VM not found", {{"project-id", project_id}, {"vm-id", id}});
    return core::Error();
  };

  auto read = readServer(ctx, servers, id);
  if (!read.ok()) return errorx::WithMessagef(read.error(), "get server {}", id);
  if (!*read) return skipGone();
  sdi::Server vm = std::move(**read);
  // Checked before the ACTIVE test, because an ACTIVE server with a task in progress is busy and
  // may be going down.
  if (isBusy(vm)) {
    // An ACTIVE server that is powering off is not awake, and a start or an unshelve sent
    // during a task would be refused: wait until it is at rest.
    log.Info("wait before starting: VM is busy", {{"vm-id", vm.id},
                                                  {"vm-name", vm.name},
                                                  {"status", vm.status},
                                                  {"task_state", vm.task_state}});
    auto settled = waitUntilSettled(ctx, servers, vm);
    // The wait's own message ("get server" or "still busy") is returned as it is, with no further
    // label.
    if (!settled.ok()) return settled.error();
    if (!*settled) return skipGone();
    vm = std::move(**settled);
  }
  // Compared exactly, unlike the case-blind status lists used by the state checks.
  if (vm.status == "ACTIVE") {
    log.Info("skip start: already active",
             {{"vm-id", vm.id}, {"vm-name", vm.name}, {"status", vm.status}});
    return {};
  }
  if (vm.IsShelved()) {
    log.Info("unshelving VM", {{"vm-id", vm.id},
                               {"vm-name", vm.name},
                               {"status", vm.status},
                               {"project-id", project_id}});
    if (core::Error err = servers.Unshelve(ctx, id)) {
      return errorx::WithMessagef(err, "unshelve server {}", id);
    }
    // The unshelve starts the server: no start follows.
    if (core::Error err = servers.Wait(ctx, id, sdi::ServerUnshelvingFinished).error) {
      return errorx::WithMessagef(err, "wait for unshelve server {}", id);
    }
    log.Info("VM unshelved", {{"vm-id", vm.id}, {"vm-name", vm.name}});
    return {};
  }
  log.Info(
      "starting VM",
      {{"vm-id", vm.id}, {"vm-name", vm.name}, {"status", vm.status}, {"project-id", project_id}});
  // No wait follows the start, so success means only that the request was accepted, not that the
  // server is ACTIVE.
  if (core::Error err = servers.Start(ctx, id)) {
    return errorx::WithMessagef(err, "start server {}", id);
  }
  log.Info("VM started", {{"vm-id", vm.id}, {"vm-name", vm.name}});
  return {};
}

}  // namespace recycle_bin
