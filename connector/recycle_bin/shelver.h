// defaultProjectShelver: shelves the servers of one project, on a hub scoped to it.
#pragma once

#include <memory>
#include <string>

#include "connector/internal/openstack/hub.h"
#include "pkg/core/context.h"

namespace recycle_bin {

class defaultProjectShelver {
 public:
  defaultProjectShelver(std::shared_ptr<openstack::Hub> hub, std::string project_id)
      : hub_(std::move(hub)), project_id_(std::move(project_id)) {}

  // shelveVM on every server of the project ("listing project VMs for shelving").
  core::Error shelveAllProjectVMs(const core::Context& ctx) const;

  // Shelves server `id` and waits until it is SHELVED or SHELVED_OFFLOADED. Skipped (logged,
  // success): a server that is gone, already shelved, or at rest in a status that cannot be
  // shelved (ERROR, for example). A busy server (powering off, a task in progress, a reboot, a
  // resize, a rescue) is waited for until it is at rest, then looked at again. A shelve refused
  // with 409 reads the server again, waits for it when it is busy, and is sent once more.
  core::Error shelveVM(const core::Context& ctx, const std::string& id) const;

 private:
  core::Error waitForShelved(const core::Context& ctx, const std::string& id) const;

  std::shared_ptr<openstack::Hub> hub_;
  std::string project_id_;
};

inline defaultProjectShelver newDefaultProjectShelver(std::shared_ptr<openstack::Hub> hub,
                                                      std::string project_id) {
  return defaultProjectShelver(std::move(hub), std::move(project_id));
}

}  // namespace recycle_bin
