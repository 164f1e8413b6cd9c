/*
 * Appends the paging keys and the four tag filters to a list query. It reuses the identity
 * service's query helpers, so the networking filters are encoded the same way.
 */
#include "connector/internal/openstack/neutron/list_keys.h"

#include "connector/internal/openstack/keystone/query.h"

namespace neutron {

void PageKeys::AddTo(urlx::Values& q) const {
  keystone::QueryString(q, "marker", marker);
  keystone::QueryInt(q, "limit", limit);
  keystone::QueryString(q, "sort_key", sort_key);
  keystone::QueryString(q, "sort_dir", sort_dir);
}

void TagFilters::AddTo(urlx::Values& q) const {
  keystone::QueryList(q, "tags", tags);
  keystone::QueryList(q, "tags-any", tags_any);
  keystone::QueryList(q, "not-tags", not_tags);
  keystone::QueryList(q, "not-tags-any", not_tags_any);
}

}  // namespace neutron
