/*
 * Shelves a project's servers one at a time through the hub's compute servers facade. shelveVM
 * reads the server, waits while it is busy, and skips it when it is gone, already shelved or in a
 * status that cannot be shelved. Otherwise it sends the shelve; after a 409 it reads again and
 * tries exactly once more. It then waits in waitForShelved until the server reports shelved. Every
 * wait runs on pollServer, so the context's deadline bounds the whole call.
 */
#include "connector/recycle_bin/shelver.h"

#include "connector/internal/openstack/sdi/compute_servers.h"
#include "connector/recycle_bin/project_vms.h"
#include "connector/recycle_bin/server_poll.h"
#include "connector/recycle_bin/server_states.h"
#include "pkg/errorx/errorx.h"
#include "pkg/logcore/context.h"

namespace recycle_bin {

core::Error defaultProjectShelver::shelveAllProjectVMs(const core::Context& ctx) const {
  return forEachProjectVM(
      ctx, hub_, project_id_, "listing project VMs for shelving",
      [this](const core::Context& c, const std::string& id) { return shelveVM(c, id); });
}

core::Error defaultProjectShelver::shelveVM(const core::Context& ctx, const std::string& id) const {
  if (!hub_) return core::New("hub is nil");
  if (id.empty()) return core::New("serverID is empty");
  const logcore::Logger log = logcore::FromContext(ctx);
  const sdi::ComputeServiceServers servers = hub_->Nova().Servers();
  // A vanished server counts as success wherever it is found gone: at the first read, during a
  // wait, or at the reread after a 409.
  auto skipGone = [&] {
    log.Info("skip shelving: VM not found", {{"project-id", project_id_}, {"vm-id", id}});
    return core::Error();
  };

  auto read = readServer(ctx, servers, id);
  if (!read.ok()) return errorx::WithMessagef(read.error(), "get server {}", id);
  if (!*read) return skipGone();
  sdi::Server vm = std::move(**read);
  // retry turns true after the first 409. The body then runs at most once more, because a second
  // failed shelve returns.
  for (bool retry = false;;) {
    if (isBusy(vm)) {
      // A server powering off (or in any other task) is shelved once it is at rest; a shelve
      // sent now would be refused, and a shelve under way is not done until it is shelved.
      log.Info(vm.task_state == "powering-off"
                   ? "wait for shutoff before shelving: VM is powering off"
                   : "wait before shelving: VM is busy",
               {{"vm-id", vm.id},
                {"vm-name", vm.name},
                {"status", vm.status},
                {"task_state", vm.task_state}});
      auto settled = waitUntilSettled(ctx, servers, vm);
      if (!settled.ok()) {
        // Once a 409 has been seen, a failed wait is labelled as a shelve failure; before that, it
        // is labelled as a wait for shutoff.
        return retry ? errorx::WithMessagef(settled.error(), "shelve server {}", id)
                     : errorx::WithMessagef(settled.error(),
                                            "wait for shutoff before shelving server {}", id);
      }
      if (!*settled) return skipGone();
      vm = std::move(**settled);
    }
    if (vm.IsShelved()) {
      log.Info("skip shelving: already shelved",
               {{"vm-id", vm.id}, {"vm-name", vm.name}, {"status", vm.status}});
      return {};
    }
    // Checked after the wait, so a server that settled into a status StatusAllowsShelving rejects,
    // such as ERROR, is skipped rather than sent a shelve.
    if (!vm.StatusAllowsShelving()) {
      log.Info("skip shelving: status not allowed",
               {{"vm-id", vm.id}, {"vm-name", vm.name}, {"status", vm.status}});
      return {};
    }
    log.Info("shelving VM", {{"vm-id", vm.id},
                             {"vm-name", vm.name},
                             {"status", vm.status},
                             {"project-id", project_id_}});
    core::Error err = servers.Shelve(ctx, id);
    if (!err) break;
    if (retry) return errorx::WithMessagef(err, "shelve server {} after retry", id);
    // Only a 409 earns a retry; any other refusal ends the call at once.
    if (!isConflict(err)) return errorx::WithMessagef(err, "shelve server {}", id);
    // The server changed since it was read: look again, wait while it is busy, then one more
    // shelve.
    log.Info("shelve got 409, waiting for stable state before retry",
             {{"vm-id", vm.id}, {"vm-name", vm.name}});
    retry = true;
    // The fresh read drives the next pass: a busy server is waited for, a shelved or disallowed
    // one is skipped, and otherwise the shelve is sent again.
    auto again = readServer(ctx, servers, id);
    if (!again.ok()) return errorx::WithMessagef(again.error(), "shelve server {}", id);
    if (!*again) return skipGone();
    vm = std::move(**again);
  }
  // Reached only after a shelve was accepted, since every skip returns before this point.
  if (core::Error err = waitForShelved(ctx, id)) {
    return errorx::WithMessagef(err, "wait for shelved server {}", id);
  }
  log.Info("VM shelved", {{"vm-id", vm.id}, {"vm-name", vm.name}});
  return {};
}

core::Error defaultProjectShelver::waitForShelved(const core::Context& ctx,
                                                  const std::string& id) const {
  return pollServer(ctx, hub_->Nova().Servers(), id, [&](const core::Result<sdi::Server>& got) {
    if (!got.ok()) {
      if (isNotFound(got.error())) {
        // Here a 404 is a failure, unlike before the shelve, where a gone server is skipped.
        return std::make_pair(true, core::New("server disappeared while shelving: " + id));
      }
      return std::make_pair(true, got.error());
    }
    if (got->IsShelved()) return std::make_pair(true, core::Error());
    // Compared exactly. Any other state that is not yet shelved, SHUTOFF partway through a shelve
    // for example, keeps the polling going.
    if (got->status == "ERROR") {
      return std::make_pair(true, core::New("server entered ERROR while shelving: " + id));
    }
    return std::make_pair(false, core::Error());
  });
}

}  // namespace recycle_bin
