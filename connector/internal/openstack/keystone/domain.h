// Domains of the identity service: the object, its create record and its list filters.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "connector/internal/openstack/keystone/links.h"
#include "pkg/core/result.h"
#include "pkg/jsonrec/table_codec.h"
#include "pkg/urlx/query.h"

namespace keystone {

struct Domain {
  std::string id;
  std::string name;
  std::string description;
  bool enabled = false;
  Links links;
  friend bool operator==(const Domain&, const Domain&) = default;
};

struct DomainCreateOpts {
  std::string name{};  // required
  std::string description{};
  std::optional<bool> enabled{};

  // {"domain": {...}} with the members that are set; an empty name is refused.
  core::Result<nlohmann::json> ToBody() const;
};

struct DomainListOpts {
  std::optional<bool> enabled{};
  std::string name{};

  urlx::Values ToQuery() const;
};

}  // namespace keystone
JSONREC_DECLARE_CODEC(keystone::Domain);
