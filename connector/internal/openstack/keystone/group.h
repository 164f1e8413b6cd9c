// Groups of the identity service: the object, its create record and its list filters.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "connector/internal/openstack/keystone/links.h"
#include "pkg/core/result.h"
#include "pkg/jsonrec/table_codec.h"
#include "pkg/urlx/query.h"

namespace keystone {

struct Group {
  std::string id;
  std::string name;
  std::string description;
  std::string domain_id;
  Links links;
  friend bool operator==(const Group&, const Group&) = default;
};

struct GroupCreateOpts {
  std::string name{};  // required
  std::string description{};
  std::string domain_id{};

  // {"group": {...}} with the members that are set; an empty name is refused.
  core::Result<nlohmann::json> ToBody() const;
};

struct GroupListOpts {
  std::string domain_id{};
  std::string name{};

  urlx::Values ToQuery() const;
};

}  // namespace keystone
JSONREC_DECLARE_CODEC(keystone::Group);
