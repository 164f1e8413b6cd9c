/*
 * Builds the server list query from the set options only: empty strings are skipped, limit is sent
 * only when positive, and all_tenants only as "true".
 */
#include "connector/internal/openstack/sdi/compute_server_list_opts.h"

namespace sdi {

urlx::Values ServerListOpts::ToQuery() const {
  urlx::Values q;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) q.Set(key, v);
  };
  text("changes-since", changes_since);
  text("image", image);
  text("flavor", flavor);
  text("ip", ip);
  text("ip6", ip6);
  text("name", name);
  text("status", status);
  text("host", host);
  text("marker", marker);
  if (limit > 0) q.Set("limit", std::to_string(limit));
  if (all_tenants) q.Set("all_tenants", "true");
  text("tenant_id", tenant_id);
  text("user_id", user_id);
  text("tags", tags);
  text("tags-any", tags_any);
  text("not-tags", not_tags);
  text("not-tags-any", not_tags_any);
  text("availability_zone", availability_zone);
  return q;
}

std::string ServerListOpts::ToServerListQuery() const {
  std::string q = ToQuery().Encode();
  // When no option is set the result is an empty string rather than a lone "?". Otherwise, for
  // example, all_tenants and name "vm-1" give "?all_tenants=true&name=vm-1".
  return q.empty() ? q : "?" + q;
}

}  // namespace sdi
