// Domains of the identity service: the object, its create record and its list filters.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "connector/internal/openstack/keystone/fields.h"
#include "pkg/core/result.h"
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
void from_json(const nlohmann::json& j, Domain& d);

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
