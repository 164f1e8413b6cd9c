// ServerListOpts: the query of the server list (GET servers/detail); each key is sent only
// when it is set.
#pragma once

#include <string>

#include "pkg/urlx/query.h"

namespace sdi {

struct ServerListOpts {
  std::string changes_since{};  // "changes-since"
  std::string image{};
  std::string flavor{};
  std::string ip{};
  std::string ip6{};
  std::string name{};  // a regular expression of the service
  std::string status{};
  std::string host{};
  std::string marker{};
  int limit = 0;
  bool all_tenants = false;
  std::string tenant_id{};
  std::string user_id{};
  std::string tags{};  // comma-separated
  std::string tags_any{};
  std::string not_tags{};
  std::string not_tags_any{};
  std::string availability_zone{};

  // The query text, keys sorted ("all_tenants=true&name=vm-1").
  std::string ToServerListQuery() const;
  urlx::Values ToQuery() const;
};

}  // namespace sdi
