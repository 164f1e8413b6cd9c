// Users of the identity service: the object, its create record and its list filters.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "connector/internal/openstack/keystone/links.h"
#include "connector/internal/openstack/keystone/options.h"
#include "connector/internal/openstack/keystone/time.h"
#include "pkg/core/result.h"
#include "pkg/core/secret.h"
#include "pkg/jsonrec/table_codec.h"
#include "pkg/urlx/query.h"

namespace keystone {

struct User {
  std::string id;
  std::string name;
  std::string description;
  std::string domain_id;
  std::string default_project_id;
  bool enabled = false;
  Links links;
  Options options;
  std::optional<Time> password_expires_at;  // none: the password does not expire
  friend bool operator==(const User&, const User&) = default;
};

struct UserCreateOpts {
  std::string name{};  // required
  std::string default_project_id{};
  std::string description{};
  std::string domain_id{};
  std::optional<bool> enabled{};
  Options options{};
  core::Secret password{};

  // {"user": {...}} with the members that are set; an empty name is refused. The body holds
  // the password in clear: it is for the wire only.
  core::Result<nlohmann::json> ToBody() const;
};

struct UserListOpts {
  std::string domain_id{};
  std::optional<bool> enabled{};
  std::string idp_id{};
  std::string name{};
  std::string password_expires_at{};  // "<operator>:<time>", such as "lt:2016-12-08T22:02:00Z"
  std::string protocol_id{};
  std::string unique_id{};

  urlx::Values ToQuery() const;
};

}  // namespace keystone
JSONREC_DECLARE_CODEC(keystone::User);
