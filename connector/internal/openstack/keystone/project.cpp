/*
 * Maps the identity service's project JSON to Project and back through jsonrec field tables,
 * builds the project create body and writes ProjectListOpts, with its four tag filters, as query
 * keys.
 */
#include "connector/internal/openstack/keystone/project.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/keystone/create_body.h"
#include "connector/internal/openstack/keystone/query.h"
#include "pkg/jsonrec/record.h"

namespace keystone {

constexpr auto JsonFields(jsonrec::Tag<Project>) {
  using jsonrec::Optional;
  // Each<RawText> keeps each option value as compact JSON text, so {"immutable": true, "note":
  // "x"} decodes to "true" and "\"x\""; members not listed here, such as links, are ignored, as
  // the decoding test shows.
  return jsonrec::Fields(
      Optional("id", &Project::id), Optional("name", &Project::name),
      Optional("description", &Project::description), Optional("domain_id", &Project::domain_id),
      Optional("parent_id", &Project::parent_id), Optional("enabled", &Project::enabled),
      Optional("is_domain", &Project::is_domain), Optional("tags", &Project::tags),
      Optional("options", &Project::options).With(jsonrec::Each<jsonrec::RawText>{}));
}

// Empty strings, empty tags and options, and unset optionals are left out, but an optional set to
// false is sent: {.name = "n", .enabled = false} gives {"project":{"enabled":false,"name":"n"}}.
constexpr auto JsonFields(jsonrec::Tag<ProjectCreateOpts>) {
  using jsonrec::OmitEmpty;
  using P = ProjectCreateOpts;
  return jsonrec::Fields(OmitEmpty("name", &P::name), OmitEmpty("domain_id", &P::domain_id),
                         OmitEmpty("enabled", &P::enabled), OmitEmpty("is_domain", &P::is_domain),
                         OmitEmpty("parent_id", &P::parent_id),
                         OmitEmpty("description", &P::description), OmitEmpty("tags", &P::tags),
                         OmitEmpty("options", &P::options).With(jsonrec::Each<jsonrec::RawText>{}));
}

core::Result<nlohmann::json> ProjectCreateOpts::ToBody() const {
  return CreateBody("project", *this);
}

urlx::Values ProjectListOpts::ToQuery() const {
  urlx::Values q;
  QueryString(q, "domain_id", domain_id);
  QueryBool(q, "enabled", enabled);
  QueryBool(q, "is_domain", is_domain);
  QueryString(q, "name", name);
  QueryString(q, "parent_id", parent_id);
  // Lists are joined with commas; the keys use hyphens where the members use underscores.
  QueryList(q, "tags", tags);
  QueryList(q, "tags-any", tags_any);
  QueryList(q, "not-tags", not_tags);
  QueryList(q, "not-tags-any", not_tags_any);
  return q;
}

}  // namespace keystone

JSONREC_DEFINE_TABLE_CODEC(keystone::Project)
