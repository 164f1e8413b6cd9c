#include "connector/internal/zvadmin/admin_panel_url.h"

#include "connector/internal/zvadmin/admin_console_url.h"

namespace zvadmin {

core::Result<std::string> ResolveAdminPanelURL(const core::Context& ctx,
                                               const sdi::IdentityService& identity) {
  auto endpoint = identity.FindEndpoint(ctx, "identity", "public");
  if (!endpoint.ok())
    return core::Wrap(endpoint.error(), "failed to find public identity endpoint");
  auto address = BuildAdminConsoleURL(endpoint->url);
  if (!address.ok()) return core::Wrap(address.error(), "failed to build admin console URL");
  return address;
}

}  // namespace zvadmin
