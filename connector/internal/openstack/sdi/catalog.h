// The service catalog of a login and the search of a service's endpoint in it.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "connector/internal/openstack/sdi/options.h"
#include "pkg/core/result.h"

namespace sdi {

struct CatalogEndpoint {
  std::string id;
  std::string interface;
  std::string region;
  std::string region_id;
  std::string url;
};

struct CatalogEntry {
  std::string id;
  std::string type;
  std::string name;
  std::vector<CatalogEndpoint> endpoints;
};

struct Catalog {
  std::vector<CatalogEntry> entries;
};

// The "catalog" list of the answer's "token" object; none (an unscoped token) is an empty
// catalog.
core::Result<Catalog> ExtractCatalog(const nlohmann::json& answer);

// The URL (with a trailing "/") of the first endpoint of a service of `opts.type` (and name,
// when set) whose interface is the availability ("public" when empty) and whose region (or
// region id) is the region, when set.
core::Result<std::string> LocateEndpoint(const Catalog& catalog, const EndpointOpts& opts);

}  // namespace sdi
