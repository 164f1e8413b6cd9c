// What each operation of the recycle bin starts with: its deadline and its project logins.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "connector/internal/openstack/hub.h"
#include "connector/recycle_bin/config.h"
#include "pkg/clocking/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace recycle_bin {

// The context of one operation: the caller's, ended at most `timeout` from now (on the hub's
// clock), so that every wait of the operation ends by then, with the server it waited for named
// in the error. Released when this goes out of scope.
class operationDeadline {
 public:
  operationDeadline(const core::Context& ctx, const openstack::Hub& hub,
                    clocking::Duration timeout);
  ~operationDeadline() { r_.cancel(); }
  operationDeadline(const operationDeadline&) = delete;
  operationDeadline& operator=(const operationDeadline&) = delete;

  const core::Context& ctx() const { return r_.ctx; }

 private:
  core::WithCancelResult r_;
};

// A hub scoped to one project (a login of its own), closed when this goes out of scope.
class projectLogin {
 public:
  explicit projectLogin(openstack::ScopedHub scoped) : scoped_(std::move(scoped)) {}
  projectLogin(projectLogin&& other) noexcept : scoped_(std::move(other.scoped_)) {
    other.scoped_.close = nullptr;
  }
  projectLogin(const projectLogin&) = delete;
  projectLogin& operator=(const projectLogin&) = delete;
  projectLogin& operator=(projectLogin&&) = delete;
  ~projectLogin() {
    if (scoped_.close) scoped_.close();
  }

  const std::shared_ptr<openstack::Hub>& hub() const { return scoped_.hub; }

 private:
  openstack::ScopedHub scoped_;
};

// Logs in for `project_id` only; the login's error unchanged.
core::Result<projectLogin> scopeToProject(const core::Context& ctx, const openstack::Hub& hub,
                                          const std::string& project_id);

// One step of an operation, on a hub logged in for one project.
using projectStep =
    std::function<core::Error(const core::Context&, const std::shared_ptr<openstack::Hub>&)>;

// What putting a tenant to rest does, within the operation's deadline: `on_customer` on the
// customer's project, then, when the tenant has an appliance, `on_va` on the appliance's
// project (its login closed before the customer's). The first failure ends it.
core::Error customerThenVA(const core::Context& ctx, const std::shared_ptr<openstack::Hub>& hub,
                           clocking::Duration timeout, const Config& cfg,
                           const projectStep& on_customer, const projectStep& on_va);

}  // namespace recycle_bin
