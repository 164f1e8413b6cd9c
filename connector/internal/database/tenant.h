// The row record of the tenants table and the arguments of its guarded writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "connector/internal/database/enums.h"
#include "connector/internal/database/json_columns.h"
#include "connector/internal/database/param.h"
#include "connector/internal/database/rows.h"
#include "pkg/core/result.h"
#include "pkg/uuidx/uuid.h"

namespace database {

// The resource pairs (id and name) of a tenant row that a write empties: resources that no
// longer exist on the cluster (an undo or a teardown removed them), so that the row names
// only what is there. The project's and the service user's columns become NULL, a group's
// pair ''. A pair that the same write also sets is set, not emptied.
struct TenantClear {
  bool project = false;
  bool va_user = false;
  bool group = false;
  bool reader_group = false;
  bool support_operator_group = false;
};

struct Tenant {
  uuidx::UUID uuid;
  std::optional<uuidx::UUID> parent_uuid;
  std::string name;
  int64_t registration_id = 0;
  TenantKind kind;
  TenantStatus status;
  // End of the status lease as the row holds it, on the database's clock; absent means no
  // lease. Read only: a write sets the lease with status_lease_term.
  std::optional<TimePoint> status_expires_at;
  // The lease a write with a status sets: it ends this long after the database's now(), the
  // clock that every check of a lease reads, so that no process's own clock can end a live
  // owner's lease early or keep a dead one's too long. Absent: the write ends the lease.
  std::optional<std::chrono::microseconds> status_lease_term;
  // Who holds the lease: the owner id of the process whose operation claimed the row. Written
  // with every status, like the lease; absent means nobody.
  std::optional<std::string> status_owner;
  std::optional<std::string> kpx_project_id;
  std::optional<std::string> kpx_project_name;
  std::optional<std::string> kpx_va_user_id;
  std::optional<std::string> kpx_va_user_name;
  std::string group_id;
  std::string group_name;
  std::string reader_group_id;
  std::string reader_group_name;
  std::string support_operator_group_id;
  std::string support_operator_group_name;
  StringsJSON access_grant_uuids;
  TimePoint created_at{};
  TimePoint updated_at{};
  // Write only (Update, UpdateClaimed): the pairs the write empties.
  TenantClear clear;
};

// A guard of Tenants::Update: the statuses the stored row may be in.
struct TenantCondition {
  std::vector<TenantStatus> status;
};

// The three group pairs of a tenant; a pair is written only when its ID is set, and an ID
// without its Name (or the reverse) is refused.
struct GroupAssignment {
  std::string group_id;
  std::string group_name;
  std::string reader_group_id;
  std::string reader_group_name;
  std::string support_operator_group_id;
  std::string support_operator_group_name;
};

core::Result<Tenant> ScanTenant(const Row& row);

}  // namespace database
