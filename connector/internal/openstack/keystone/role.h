// Roles of the identity service: the object and its list filters.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "connector/internal/openstack/keystone/links.h"
#include "pkg/jsonrec/table_codec.h"
#include "pkg/urlx/query.h"

namespace keystone {

struct Role {
  std::string id;
  std::string name;
  std::string domain_id;  // empty for a global role
  Links links;
  friend bool operator==(const Role&, const Role&) = default;
};

struct RoleListOpts {
  std::string domain_id{};
  std::string name{};

  urlx::Values ToQuery() const;
};

}  // namespace keystone
JSONREC_DECLARE_CODEC(keystone::Role);
