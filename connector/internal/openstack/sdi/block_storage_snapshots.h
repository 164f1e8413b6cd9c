// The snapshot operations of the block storage service: "snapshots.list", "snapshots.get"
// and "snapshots.delete", and the wait until a deleted snapshot is gone. A volume cannot be
// deleted while it has snapshots, and a snapshot's deletion finishes after its answer.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "connector/internal/openstack/keystone/time.h"
#include "connector/internal/openstack/sdi/facade.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/jsonrec/table_codec.h"
#include "pkg/urlx/query.h"

namespace sdi {

// A snapshot as the block storage service writes it.
struct Snapshot {
  std::string id;
  std::string name;
  std::string description;
  std::string status;  // "creating", "available", "deleting", "error", "error_deleting", ...
  std::string volume_id;
  int64_t size = 0;        // GiB
  std::string project_id;  // "os-extended-snapshot-attributes:project_id" (administrators)
  std::map<std::string, std::string> metadata;
  std::optional<keystone::Time> created_at;
  std::optional<keystone::Time> updated_at;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The filters of a snapshot list; each is sent only when set.
struct SnapshotListOpts {
  std::optional<bool> all_tenants{};  // every project's snapshots (administrators only)
  std::string project_id{};           // with all_tenants: that project's snapshots
  std::string volume_id{};
  std::string status{};
  std::string name{};
  int limit = 0;
  std::string marker{};

  urlx::Values ToQuery() const;
};

class BlockStorageServiceSnapshots : public Facade {
 public:
  using Facade::Facade;

  // GET snapshots/detail with the filters, all pages ("snapshots_links"); 200, 204 or 300.
  core::Result<std::vector<Snapshot>> List(const core::Context& ctx,
                                           const SnapshotListOpts& opts) const;
  // GET snapshots/{id}; 200.
  core::Result<Snapshot> Get(const core::Context& ctx, const std::string& id) const;
  // DELETE snapshots/{id}; 202. The snapshot is "deleting" until the service has removed it;
  // one that is gone is the service's 404.
  core::Error Delete(const core::Context& ctx, const std::string& id) const;
  // Polls "snapshots.get" (at once, then every second) until the snapshot is gone (404).
  // A snapshot whose deletion failed ("error_deleting") ends the wait with an error; any
  // other failed get too.
  core::Error WaitGone(const core::Context& ctx, const std::string& id) const;
};

}  // namespace sdi

JSONREC_DECLARE_CODEC(sdi::Snapshot);
