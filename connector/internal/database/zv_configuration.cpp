/*
 * Builds the ZarnVeltConfiguration from the zv_config row. A RowReader reads each text and time
 * column, passes the raw value of each of the two JSON columns to that field's own Scan, and
 * Finish reports any failure before the record is returned.
 */
#include "connector/internal/database/zv_configuration.h"

#include "connector/internal/database/row_reader.h"

namespace database {

core::Result<ZarnVeltConfiguration> ScanZarnVeltConfiguration(const Row& row) {
  ZarnVeltConfiguration c;
  RowReader r(row, "database.ZarnVeltConfiguration");
  r.Text("domain_id", c.domain_id);
  r.Text("domain_name", c.domain_name);
  r.Text("default_storage_policy_id", c.default_storage_policy_id);
  r.Text("default_storage_policy_name", c.default_storage_policy_name);
  r.Text("va_project_id", c.va_project_id);
  r.Text("va_project_name", c.va_project_name);
  r.Text("domain_admin_group_id", c.domain_admin_group_id);
  // The callback captures c by reference, so the parsed JSON lands directly in the record being
  // built.
  r.Custom("partner_group_ids",
           [&](std::optional<std::string_view> v) { return c.partner_group_ids.Scan(v); });
  r.Text("va_flavor_id", c.va_flavor_id);
  r.Custom("va_network_ids",
           [&](std::optional<std::string_view> v) { return c.va_network_ids.Scan(v); });
  r.Time("created_at", c.created_at);
  r.Time("updated_at", c.updated_at);
  if (core::Error e = r.Finish()) return e;
  return c;
}

}  // namespace database
