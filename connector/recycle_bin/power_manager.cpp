/*
 * Stops the servers of one project and waits until they are off. stopAllProjectVMs passes stopVM
 * to forEachProjectVM for each listed server. stopVM reads the server, waits out a busy state, and
 * skips one that is off, gone or not stoppable. Otherwise it sends a stop, and on a 409 it reads
 * the server once more to choose between waiting and failing. waitForShutoff then polls until the
 * server is off, gone or in ERROR.
 */
#include "connector/recycle_bin/power_manager.h"

#include "connector/internal/openstack/sdi/compute_servers.h"
#include "connector/recycle_bin/project_vms.h"
#include "connector/recycle_bin/server_poll.h"
#include "connector/recycle_bin/server_states.h"
#include "pkg/errorx/errorx.h"
#include "pkg/logcore/context.h"
#include "pkg/strx/strx.h"

namespace recycle_bin {

core::Error defaultProjectPowerManager::stopAllProjectVMs(const core::Context& ctx) const {
  return forEachProjectVM(
      ctx, hub_, project_id_, "listing project VMs for stopping",
      [this](const core::Context& c, const std::string& id) { return stopVM(c, id); });
}

core::Error defaultProjectPowerManager::stopVM(const core::Context& ctx,
                                               const std::string& id) const {
  if (!hub_) return core::New("hub is nil");
  if (id.empty()) return core::New("serverID is empty");
  const logcore::Logger log = logcore::FromContext(ctx);
  const sdi::ComputeServiceServers servers = hub_->Nova().Servers();
  // Turns a vanished server into a logged success; every read below that finds nothing returns
  // through it.
  auto skipGone = [&] {
    log.Info("skip stop: VM not found", {{"project-id", project_id_}, {"vm-id", id}});
    return core::Error();
  };

  // The read yields an error for a failed call, an empty value for a server that no longer exists,
  // and the server otherwise.
  auto read = readServer(ctx, servers, id);
  if (!read.ok()) return errorx::WithMessagef(read.error(), "get server {}", id);
  if (!*read) return skipGone();
  sdi::Server vm = std::move(**read);
  // At most two stops are sent: a second pass happens only after a first 409 whose reread found
  // the server changed, and refused_once makes a second 409 fatal.
  for (bool refused_once = false;;) {
    if (isBusy(vm)) {
      // Not at rest: it is neither off nor may it be stopped now. Counting it as done would
      // leave a server running (a stop under way may still fail, a reboot ends running).
      log.Info(goingOff(vm) ? "wait for stop: VM already transitioning to off state"
                            : "wait for stop: VM is busy",
               {{"vm-id", vm.id},
                {"vm-name", vm.name},
                {"status", vm.status},
                {"task_state", vm.task_state}});
      // An empty result means the server vanished while being waited for; otherwise the settled
      // copy replaces vm, so the checks below see its new status.
      auto settled = waitUntilSettled(ctx, servers, vm);
      if (!settled.ok()) return settled.error();
      if (!*settled) return skipGone();
      vm = std::move(**settled);
    }
    // A server that was powering off and settles to SHUTOFF ends here with no stop sent, as in the
    // test with 0 actions.
    if (alreadyOff(vm)) {
      log.Info("skip stop: already turned off",
               {{"vm-id", vm.id}, {"vm-name", vm.name}, {"status", vm.status}});
      return {};
    }
    // In the tests, ERROR, RESCUE and VERIFY_RESIZE end here without any request.
    if (!statusAllowsStopping(vm)) {
      log.Info("skip stop: status not allowed",
               {{"vm-id", vm.id}, {"vm-name", vm.name}, {"status", vm.status}});
      return {};
    }
    log.Info("stopping VM", {{"vm-id", vm.id},
                             {"vm-name", vm.name},
                             {"status", vm.status},
                             {"project-id", project_id_}});
    core::Error err = servers.Stop(ctx, id);
    if (!err) break;
    // Any error other than a 409 fails at once, and so does a second 409.
    if (!isConflict(err) || refused_once) return errorx::WithMessagef(err, "stop server {}", id);
    // Refused: either the server changed since it was read (a task began), or the service
    // does not stop a server in this status. Only the first is worth waiting for.
    refused_once = true;
    auto again = readServer(ctx, servers, id);
    if (!again.ok()) return errorx::WithMessagef(again.error(), "get server {}", id);
    if (!*again) return skipGone();
    // Same means the reread server is at rest with the status (compared case-insensitively) it had
    // when the stop was sent. The refusal concerned that status, for example PAUSED or SUSPENDED
    // in the tests, so the 409 is returned. Otherwise the loop runs again and the busy branch
    // waits.
    const bool same = !isBusy(**again) && strx::EqualFold((*again)->status, vm.status);
    vm = std::move(**again);
    if (same) return errorx::WithMessagef(err, "stop server {}", id);
  }
  // Reached only after an accepted stop. A stop that is accepted but never carried out fails here
  // with the deadline's error.
  if (core::Error err = waitForShutoff(ctx, id)) {
    return errorx::WithMessagef(err, "wait for shutoff server {}", id);
  }
  log.Info("VM shut off", {{"vm-id", vm.id}, {"vm-name", vm.name}});
  return {};
}

core::Error defaultProjectPowerManager::waitForShutoff(const core::Context& ctx,
                                                       const std::string& id) const {
  // The callback's pair is (finish polling, result): true ends the wait with the error given,
  // false keeps polling.
  return pollServer(ctx, hub_->Nova().Servers(), id, [&](const core::Result<sdi::Server>& got) {
    if (!got.ok()) {
      // Unlike before the stop, where a missing server is skipped, a server that disappears after
      // an accepted stop fails the call.
      if (isNotFound(got.error())) {
        return std::make_pair(true, core::New("server disappeared while stopping: " + id));
      }
      return std::make_pair(true, got.error());
    }
    if (alreadyOff(*got)) return std::make_pair(true, core::Error());
    // ERROR ends the wait at once instead of letting it run to the deadline.
    if (strx::EqualFold(got->status, "ERROR")) {
      return std::make_pair(true, core::New("server entered ERROR while stopping: " + id));
    }
    return std::make_pair(false, core::Error());
  });
}

}  // namespace recycle_bin
