// Projects of the identity service: the object, its create record and its list filters.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "connector/internal/openstack/keystone/options.h"
#include "pkg/core/result.h"
#include "pkg/jsonrec/table_codec.h"
#include "pkg/urlx/query.h"

namespace keystone {

struct Project {
  std::string id;
  std::string name;
  std::string description;
  std::string domain_id;
  std::string parent_id;
  bool enabled = false;
  bool is_domain = false;
  std::vector<std::string> tags;
  Options options;
  friend bool operator==(const Project&, const Project&) = default;
};

struct ProjectCreateOpts {
  std::string name{};  // required
  std::string domain_id{};
  std::optional<bool> enabled{};
  std::optional<bool> is_domain{};
  std::string parent_id{};
  std::string description{};
  std::vector<std::string> tags{};
  Options options{};

  // {"project": {...}} with the members that are set; an empty name is refused.
  core::Result<nlohmann::json> ToBody() const;
};

struct ProjectListOpts {
  std::string domain_id{};
  std::optional<bool> enabled{};
  std::optional<bool> is_domain{};
  std::string name{};
  std::string parent_id{};
  std::vector<std::string> tags{};          // all of them
  std::vector<std::string> tags_any{};      // at least one of them
  std::vector<std::string> not_tags{};      // not all of them
  std::vector<std::string> not_tags_any{};  // none of them

  urlx::Values ToQuery() const;
};

}  // namespace keystone
JSONREC_DECLARE_CODEC(keystone::Project);
