#include "connector/internal/openstack/sdi/catalog.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/nova/wire.h"
#include "pkg/jsonrec/record.h"
#include "pkg/strx/strx.h"

namespace sdi {

const core::Error kEndpointNotFound =
    core::New("No suitable endpoint could be found in the service catalog");

// The catalog is read leniently where it does not matter for the search: a member of another
// kind (an id given as a number, endpoints that are not a list) reads as empty; an entry or an
// endpoint that is not an object fails the login.
constexpr auto JsonFields(jsonrec::Tag<CatalogEndpoint>) {
  using jsonrec::Optional;
  using nova::Kind;
  using nova::OnlyAs;
  using E = CatalogEndpoint;
  return jsonrec::Fields(Optional("id", &E::id).With(OnlyAs<Kind::kString>{}),
                         Optional("interface", &E::interface).With(OnlyAs<Kind::kString>{}),
                         Optional("region", &E::region).With(OnlyAs<Kind::kString>{}),
                         Optional("region_id", &E::region_id).With(OnlyAs<Kind::kString>{}),
                         Optional("url", &E::url).With(OnlyAs<Kind::kString>{}));
}

constexpr auto JsonFields(jsonrec::Tag<CatalogEntry>) {
  using jsonrec::Optional;
  using nova::Kind;
  using nova::OnlyAs;
  using E = CatalogEntry;
  return jsonrec::Fields(Optional("id", &E::id).With(OnlyAs<Kind::kString>{}),
                         Optional("type", &E::type).With(OnlyAs<Kind::kString>{}),
                         Optional("name", &E::name).With(OnlyAs<Kind::kString>{}),
                         Optional("endpoints", &E::endpoints).With(OnlyAs<Kind::kArray>{}));
}

// An unscoped token comes without a catalog (or with a null one): it names no service.
constexpr auto JsonFields(jsonrec::Tag<Catalog>) {
  return jsonrec::Fields(jsonrec::Optional("catalog", &Catalog::entries));
}

core::Result<Catalog> ExtractCatalog(const nlohmann::json& answer) {
  auto t = answer.find("token");
  if (t == answer.end() || !t->is_object()) return core::New("token answer has no token object");
  auto catalog = jsonrec::Decode<Catalog>(*t);
  if (!catalog.ok()) return core::Wrap(catalog.error(), "failed to read the service catalog");
  return catalog;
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
