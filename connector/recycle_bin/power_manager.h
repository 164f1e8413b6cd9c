// defaultProjectPowerManager: stops the servers of one project, on a hub scoped to it.
#pragma once

#include <memory>
#include <string>

#include "connector/internal/openstack/hub.h"
#include "pkg/core/context.h"

namespace recycle_bin {

class defaultProjectPowerManager {
 public:
  defaultProjectPowerManager(std::shared_ptr<openstack::Hub> hub, std::string project_id)
      : hub_(std::move(hub)), project_id_(std::move(project_id)) {}

  // stopVM on every server of the project ("listing project VMs for stopping").
  core::Error stopAllProjectVMs(const core::Context& ctx) const;

  // Brings server `id` to rest, switched off. Skipped (logged, success): a server that is gone,
  // already off, or in a status that cannot be stopped and is at rest (ERROR, for example). A
  // busy server (a task in progress, a reboot, a resize, a rescue) is waited for until it is at
  // rest and then looked at again; one already powering off is so waited for until it is off.
  // A running server (ACTIVE, PAUSED, SUSPENDED) is stopped and waited for until it is off. A
  // stop refused with 409 reads the server again: a server that became busy is waited for, one
  // whose status the service refuses to stop fails the call ("stop server %s: %w").
  core::Error stopVM(const core::Context& ctx, const std::string& id) const;

 private:
  core::Error waitForShutoff(const core::Context& ctx, const std::string& id) const;

  std::shared_ptr<openstack::Hub> hub_;
  std::string project_id_;
};

inline defaultProjectPowerManager newDefaultProjectPowerManager(std::shared_ptr<openstack::Hub> hub,
                                                                std::string project_id) {
  return defaultProjectPowerManager(std::move(hub), std::move(project_id));
}

}  // namespace recycle_bin
