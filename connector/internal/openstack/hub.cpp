#include "connector/internal/openstack/hub.h"

namespace openstack {

namespace {

// The endpoint options every facade of the hub gets: none of its own, so the client's common
// ones (availability "internal" in the connector) apply.
sdi::EndpointOpts NoEndpointOpts() { return {}; }

// Calls the close function when it goes out of scope, however the scope is left.
class CloseOnExit {
 public:
  explicit CloseOnExit(sdi::CloseFunc close) : close_(std::move(close)) {}
  ~CloseOnExit() {
    if (close_) close_();
  }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  sdi::CloseFunc close_;
};

}  // namespace

sdi::BlockStorageService hub::Cinder() const {
  return client_.BlockStorageService(mv_.cinder, NoEndpointOpts());
}

sdi::ImageService hub::Glance() const { return client_.ImageService(mv_.glance, NoEndpointOpts()); }

sdi::Facade hub::Gnocchi() const {
  return sdi::Facade(
      client_.ServiceHolder(sdi::ServiceKind::kMetric, mv_.gnocchi, NoEndpointOpts()));
}

sdi::IdentityService hub::Keystone() const {
  return client_.IdentityService(mv_.keystone, NoEndpointOpts());
}

sdi::NetworkService hub::Neutron() const {
  return client_.NetworkService(mv_.neutron, NoEndpointOpts());
}

sdi::ComputeService hub::Nova() const { return client_.ComputeService(mv_.nova, NoEndpointOpts()); }

sdi::Facade hub::Placement() const {
  return sdi::Facade(
      client_.ServiceHolder(sdi::ServiceKind::kPlacement, mv_.placement, NoEndpointOpts()));
}

core::Result<ScopedHub> hub::Scoped(const core::Context& ctx, const sdi::Scope& scope) const {
  if (!scope_fn_) return core::New("hub has no scope function");
  auto scoped = scope_fn_(ctx, scope);
  if (!scoped.ok()) return scoped.error();
  return ScopedHub{std::make_shared<hub>(scoped->client, mv_, scope_fn_), std::move(scoped->close)};
}

core::Error WithScoped(const core::Context& ctx, const Hub& h, const sdi::Scope& scope,
                       const ScopedWork& work) {
  auto scoped = h.Scoped(ctx, scope);
  if (!scoped.ok()) return scoped.error();
  CloseOnExit close(std::move(scoped->close));
  return work(ctx, scoped->hub);
}

}  // namespace openstack
