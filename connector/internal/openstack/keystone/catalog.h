// The service catalog as the identity service lists it: services and their endpoints, with
// their list filters.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "connector/internal/openstack/keystone/links.h"
#include "pkg/jsonrec/table_codec.h"
#include "pkg/urlx/query.h"

namespace keystone {

struct CatalogService {
  std::string id;
  std::string type;  // the service type, such as "identity" or "network"
  bool enabled = false;
  Links links;
  friend bool operator==(const CatalogService&, const CatalogService&) = default;
};

struct CatalogEndpoint {
  std::string id;
  std::string interface;  // the availability: "public", "internal" or "admin"
  std::string name;
  std::string region;
  std::string service_id;
  std::string url;
  bool enabled = false;
  friend bool operator==(const CatalogEndpoint&, const CatalogEndpoint&) = default;
};

struct CatalogServiceListOpts {
  std::string type{};
  std::string name{};

  urlx::Values ToQuery() const;
};

struct CatalogEndpointListOpts {
  std::string interface {};
  std::string service_id{};
  std::string region_id{};

  urlx::Values ToQuery() const;
};

}  // namespace keystone
JSONREC_DECLARE_CODEC(keystone::CatalogService);
JSONREC_DECLARE_CODEC(keystone::CatalogEndpoint);
