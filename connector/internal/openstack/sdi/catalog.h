// The service catalog of a login and the search of a service's endpoint in it.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "connector/internal/openstack/sdi/options.h"
#include "pkg/core/result.h"

namespace sdi {

// "No suitable endpoint could be found in the service catalog": the catalog of the login has
// no endpoint of the service with the asked interface (and region). Callers that turn it into
// an error code match this sentinel or its text.
extern const core::Error kEndpointNotFound;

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
// region id) is the region, when set. None: an error that names the service and the interface
// and wraps kEndpointNotFound.
core::Result<std::string> LocateEndpoint(const Catalog& catalog, const EndpointOpts& opts);

}  // namespace sdi
