/*
 * Lists routers, removes a router interface and deletes a router, returning the service's plain
 * neutron::Router objects. RemoveInterface builds its body from the options first. A builder
 * error, such as neither or both of port and subnet being given, returns before any request, and
 * the PUT accepts only a 200 answer.
 */
#include "connector/internal/openstack/sdi/network_routers.h"

#include "connector/internal/openstack/sdi/network_paging.h"
#include "connector/internal/openstack/sdi/operation.h"

namespace sdi {

core::Result<std::vector<neutron::Router>> NetworkServiceRouters::List(
    const core::Context& ctx, const neutron::RouterListOpts& opts) const {
  return RunListOperation<neutron::Router>(holder_, ctx, "routers.list",
                                           ListCall({"routers"}, opts.ToQuery()),
                                           NetworkPaging("routers"));
}

core::Error NetworkServiceRouters::RemoveInterface(const core::Context& ctx, const std::string& id,
                                                   const neutron::RouterInterfaceOpts& opts) const {
  auto body = opts.ToBody();
  if (!body.ok()) return body.error();
  return RunRequestOperation(
      holder_, ctx, "routers.remove_interface",
      Call::WithBody("PUT", {"routers", id, "remove_router_interface"}, *body, {200}));
}

core::Error NetworkServiceRouters::Delete(const core::Context& ctx, const std::string& id) const {
  return RunRequestOperation(holder_, ctx, "routers.delete", Call::Delete({"routers", id}));
}

}  // namespace sdi
