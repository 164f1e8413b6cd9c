// The volume type operations of the block storage service: "volume-types.list".
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "connector/internal/openstack/sdi/facade.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/jsonrec/table_codec.h"
#include "pkg/urlx/query.h"

namespace sdi {

struct VolumeType;

// The filters of a volume type list; each is sent only when set. is_public is text: "true",
// "false" or "none" (public and private types alike, for administrators).
struct VolumeTypeListOpts {
  std::string sort{};
  int limit = 0;
  int offset = 0;
  std::string marker{};
  std::string is_public{};

  urlx::Values ToQuery() const;
  // "?" and the encoded keys; empty when no key is set.
  std::string ToVolumeTypeListQuery() const;
};

class BlockStorageServiceVolumeTypes : public Facade {
 public:
  using Facade::Facade;

  // GET types with the filters, all pages ("volume_type_links"); 200, 204 or 300.
  core::Result<std::vector<VolumeType>> List(const core::Context& ctx,
                                             const VolumeTypeListOpts& opts) const;
};

struct volumeTypeData {
  std::string id;
  std::string name;
  std::string description;
  std::map<std::string, std::string> extra_specs;
  bool is_public = false;
  std::string qos_specs_id;
  bool public_access = false;  // "os-volume-type-access:is_public"
  friend bool operator==(const volumeTypeData&, const volumeTypeData&) = default;
};

// A volume type with the facade that returned it.
struct VolumeType : volumeTypeData {
  using Object = volumeTypeData;

  BlockStorageServiceVolumeTypes service;
};

}  // namespace sdi

JSONREC_DECLARE_CODEC(sdi::volumeTypeData);
