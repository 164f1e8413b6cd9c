// Text columns that hold a list or a map as JSON text; the empty text stands for an empty
// list or map (NULL reads as empty too).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/internal/database/param.h"
#include "pkg/core/result.h"

namespace database {

struct StringsJSON {
  std::vector<std::string> values;

  // '' for an empty list, else the JSON array ("StringsJSON: failed to marshal: <cause>").
  core::Result<Param> ToParam() const;
  core::Error Scan(std::optional<std::string_view> stored);
  friend bool operator==(const StringsJSON&, const StringsJSON&) = default;
};

struct PartnerGroupEntry {
  std::string admin_group_id;   // "admin_group_id"
  std::string reader_group_id;  // "reader_group_id"
  friend bool operator==(const PartnerGroupEntry&, const PartnerGroupEntry&) = default;
};

// Partner id -> its groups; written with the partner ids in ascending byte order.
struct PartnerGroupsJSON {
  std::map<std::string, PartnerGroupEntry> groups;

  core::Result<Param> ToParam() const;
  core::Error Scan(std::optional<std::string_view> stored);
  friend bool operator==(const PartnerGroupsJSON&, const PartnerGroupsJSON&) = default;
};

}  // namespace database
