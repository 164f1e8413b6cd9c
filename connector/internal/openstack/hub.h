// Hub: the connector's single access point to the cluster's OpenStack services. It holds one
// authenticated client, the microversion of each service and a scope function that logs in
// anew for another scope. Each accessor returns a new facade over the hub's client (facades of
// one hub share its token); Scoped gives a hub whose client acts in another scope (usually a
// tenant project), and WithScoped runs work on such a hub and closes it afterwards.
//
//   auto hub = std::make_shared<openstack::hub>(client, mv, scope_fn);
//   core::Error err = openstack::WithScoped(ctx, hub, {.project_id = id},
//       [&](const core::Context& ctx, const std::shared_ptr<openstack::Hub>& scoped) {
//         return scoped->Keystone().Users().Create(ctx, ...).error();
//       });
#pragma once

#include <functional>
#include <memory>

#include "connector/internal/openstack/microversion.h"
#include "connector/internal/openstack/sdi/client.h"
#include "connector/internal/openstack/sdi/credentials.h"
#include "connector/internal/openstack/sdi/facade.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace openstack {

// A new login with the connector's settings and credentials for `scope`: the client and its
// close function. The login is a single token request; it is not retried.
using ScopeFn =
    std::function<core::Result<sdi::NewClientResult>(const core::Context&, const sdi::Scope&)>;

class Hub;

// A hub whose client acts in one scope, and the function that closes that client (to be
// called once, when the hub is no longer used).
struct ScopedHub {
  std::shared_ptr<Hub> hub;
  sdi::CloseFunc close;
};

class Hub {
 public:
  virtual ~Hub() = default;

  virtual sdi::BlockStorageService Cinder() const = 0;
  virtual sdi::ImageService Glance() const = 0;
  // The metric service; no operation of the connector uses it.
  virtual sdi::Facade Gnocchi() const = 0;
  virtual sdi::IdentityService Keystone() const = 0;
  virtual sdi::NetworkService Neutron() const = 0;
  virtual sdi::ComputeService Nova() const = 0;
  // The placement service; no operation of the connector uses it.
  virtual sdi::Facade Placement() const = 0;
  // Logs in anew for `scope` (the scope function). A failed login is returned unchanged; on
  // success the new hub has the same microversions and scope function, so it can be scoped
  // again.
  virtual core::Result<ScopedHub> Scoped(const core::Context& ctx,
                                         const sdi::Scope& scope) const = 0;
};

// The only implementation of Hub.
class hub final : public Hub {
 public:
  hub(sdi::Client client, Microversion mv, ScopeFn scope_fn)
      : client_(std::move(client)), mv_(std::move(mv)), scope_fn_(std::move(scope_fn)) {}

  sdi::BlockStorageService Cinder() const override;
  sdi::ImageService Glance() const override;
  sdi::Facade Gnocchi() const override;
  sdi::IdentityService Keystone() const override;
  sdi::NetworkService Neutron() const override;
  sdi::ComputeService Nova() const override;
  sdi::Facade Placement() const override;
  core::Result<ScopedHub> Scoped(const core::Context& ctx, const sdi::Scope& scope) const override;

 private:
  sdi::Client client_;
  Microversion mv_;
  ScopeFn scope_fn_;
};

// The work done on a scoped hub.
using ScopedWork =
    std::function<core::Error(const core::Context&, const std::shared_ptr<Hub>& scoped)>;

// Scopes `h` (Hub::Scoped); when that fails, returns its error without calling work.
// Otherwise calls work with ctx and the scoped hub, closes the scoped client exactly once
// (also when work throws, whose exception then goes on), and returns work's error.
core::Error WithScoped(const core::Context& ctx, const Hub& h, const sdi::Scope& scope,
                       const ScopedWork& work);

}  // namespace openstack
