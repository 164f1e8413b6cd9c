#include "connector/internal/openstack/sdi/catalog.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/strx/strx.h"

namespace sdi {

const core::Error kEndpointNotFound =
    core::New("No suitable endpoint could be found in the service catalog");

namespace {
std::string Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}
}  // namespace

core::Result<Catalog> ExtractCatalog(const nlohmann::json& answer) {
  auto t = answer.find("token");
  if (t == answer.end() || !t->is_object()) return core::New("token answer has no token object");
  Catalog cat;
  // An unscoped token comes without a catalog: it names no service.
  auto c = t->find("catalog");
  if (c == t->end() || c->is_null()) return cat;
  if (!c->is_array()) return core::New("token answer's service catalog is not a list");
  for (const auto& e : *c) {
    if (!e.is_object()) return core::New("service catalog entry is not an object");
    CatalogEntry entry{Text(e, "id"), Text(e, "type"), Text(e, "name"), {}};
    if (auto eps = e.find("endpoints"); eps != e.end() && eps->is_array()) {
      for (const auto& ep : *eps) {
        if (!ep.is_object()) return core::New("service catalog endpoint is not an object");
        entry.endpoints.push_back({Text(ep, "id"), Text(ep, "interface"), Text(ep, "region"),
                                   Text(ep, "region_id"), Text(ep, "url")});
      }
    }
    cat.entries.push_back(std::move(entry));
  }
  return cat;
}

core::Result<std::string> LocateEndpoint(const Catalog& catalog, const EndpointOpts& opts) {
  const std::string availability = opts.availability.empty() ? "public" : opts.availability;
  for (const CatalogEntry& e : catalog.entries) {
    if (e.type != opts.type) continue;
    if (!opts.name.empty() && e.name != opts.name) continue;
    for (const CatalogEndpoint& ep : e.endpoints) {
      if (ep.interface != availability) continue;
      if (!opts.region.empty() && ep.region != opts.region && ep.region_id != opts.region) {
        continue;
      }
      std::string url = ep.url;
      if (url.empty()) continue;
      if (url.back() != '/') url += '/';
      return url;
    }
  }
  return core::Wrap(kEndpointNotFound,
                    fmt::format("no {} endpoint of service type {} in the catalog", availability,
                                strx::Quote(opts.type)));
}

}  // namespace sdi
