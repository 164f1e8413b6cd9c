// The quota operations of the block storage service: "storage.quota-sets.update" and
// "storage.quota-sets.delete".
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "connector/internal/openstack/sdi/facade.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/jsonrec/table_codec.h"

namespace sdi {

// The new limits of a project; each is sent only when given (also 0 or -1, "no limit").
// `extra` keys are sent as they are: the per-volume-type counters "volumes_<type name>",
// "gigabytes_<type name>" and "snapshots_<type name>". There is no "force": the service
// refuses any key that is no counter ("Bad key(s) in quota set").
struct QuotaSetUpdateOpts {
  std::optional<int64_t> volumes{};
  std::optional<int64_t> snapshots{};
  std::optional<int64_t> gigabytes{};
  std::optional<int64_t> per_volume_gigabytes{};
  std::optional<int64_t> backups{};
  std::optional<int64_t> backup_gigabytes{};
  std::optional<int64_t> groups{};
  std::map<std::string, int64_t> extra{};

  // {"quota_set": {...}} with the keys that are given.
  nlohmann::json ToBody() const;
};

// The limits of a project as the update answers them. `extra` holds the other integer keys
// of the answer (the per-volume-type counters).
struct QuotaSet {
  std::string id;
  int64_t volumes = 0;
  int64_t snapshots = 0;
  int64_t gigabytes = 0;
  int64_t per_volume_gigabytes = 0;
  int64_t backups = 0;
  int64_t backup_gigabytes = 0;
  int64_t groups = 0;
  std::map<std::string, int64_t> extra;
  friend bool operator==(const QuotaSet&, const QuotaSet&) = default;
};

class BlockStorageServiceQuotaSets : public Facade {
 public:
  using Facade::Facade;

  // PUT os-quota-sets/{project_id} with {"quota_set": {...}}; 200 only.
  core::Result<QuotaSet> Update(const core::Context& ctx, const std::string& project_id,
                                const QuotaSetUpdateOpts& opts) const;
  // DELETE os-quota-sets/{project_id}: the project's own limits (also the per-volume-type
  // ones) removed, the defaults apply again; 200.
  core::Error Delete(const core::Context& ctx, const std::string& project_id) const;
};

}  // namespace sdi

JSONREC_DECLARE_CODEC(sdi::QuotaSet);
