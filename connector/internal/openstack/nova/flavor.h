// Flavors of the compute service (GET flavors/detail) and the list's filters.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "pkg/jsonrec/table_codec.h"
#include "pkg/urlx/query.h"

namespace nova {

struct Flavor {
  std::string id;
  int disk = 0;  // GiB
  int ram = 0;   // MiB
  std::string name;
  double rxtx_factor = 0;
  int swap = 0;  // MiB; reported as "" when there is none
  int vcpus = 0;
  bool is_public = false;  // "os-flavor-access:is_public"
  int ephemeral = 0;       // "OS-FLV-EXT-DATA:ephemeral", GiB
  std::string description;
};

struct FlavorListOpts {
  std::optional<int> min_disk{};  // "minDisk"
  std::optional<int> min_ram{};   // "minRam"
  // "is_public": "true", "false" or "None" (all, for an administrator).
  std::string access_type{};
  std::string sort_key{};
  std::string sort_dir{};
  std::string marker{};
  int limit = 0;

  // The query with the filters that are set.
  urlx::Values ToQuery() const;
};

}  // namespace nova

JSONREC_DECLARE_CODEC(nova::Flavor);
