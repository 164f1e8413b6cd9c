/*
 * Turns the configured flavor name and network names into ids for the appliance VM by listing them
 * through the hub's compute and network services. A flavor is matched by exact name. Failing that,
 * or with no name, the flavors that pass MeetsMinRequirements are searched for the one with the
 * fewest vCPUs, then the least RAM. Each network name must match at least one network; the first
 * listed one is used, and the ids keep the order of the names.
 */
#include "connector/pkg/va/vavm/resolve.h"

#include <algorithm>

#include "connector/internal/openstack/sdi/compute_flavors.h"
#include "connector/internal/openstack/sdi/network_networks.h"
#include "connector/internal/provisioning/kpx/codes.h"
#include "connector/pkg/va/vavm/deploy.h"
#include "pkg/errorx/errorx.h"
#include "pkg/logcore/context.h"
#include "pkg/strx/strx.h"

namespace vavm {
namespace {

bool compareFlavors(const nova::Flavor& a, const nova::Flavor& b) {
  // vCPUs decide first and RAM only breaks ties. Among {4 vCPUs, 4096}, {2, 8192} and {2, 4096},
  // the order puts {2, 4096} first; {2, 8192} still ranks below {4, 4096} despite its RAM.
  if (a.vcpus != b.vcpus) return a.vcpus < b.vcpus;
  return a.ram < b.ram;
}

core::Result<std::string> findSmallestSuitableFlavor(const core::Context& ctx,
                                                     const std::vector<sdi::Flavor>& flavors) {
  std::vector<nova::Flavor> suitable;
  for (const sdi::Flavor& f : flavors) {
    if (MeetsMinRequirements(f)) suitable.push_back(f);
  }
  if (suitable.empty()) {
    return errorx::Errorf("no flavor found with at least {} vCPUs and {} MB RAM", kMinVCPUs,
                          kMinRAMMB);
  }
  // suitable is not empty here, so dereferencing is sound. min_element keeps the first of equal
  // flavors, so ties go to the earliest listed.
  const nova::Flavor& best = *std::min_element(suitable.begin(), suitable.end(), compareFlavors);
  logcore::FromContext(ctx).Info(
      "selected suitable flavor",
      {logcore::Str("flavor-id", best.id), logcore::Str("flavor-name", best.name),
       logcore::Int("vcpus", best.vcpus), logcore::Int("ram-mb", best.ram)});
  return best.id;
}

}  // namespace

bool MeetsMinRequirements(const nova::Flavor& f) {
  return f.vcpus >= kMinVCPUs && f.ram >= kMinRAMMB;
}

core::Result<std::string> ResolveFlavorID(const core::Context& ctx, const openstack::Hub& hub,
                                          const std::string& name) {
  auto flavors = hub.Nova().Flavors().List(ctx, {});
  // A failed listing fails the call; there is no fallback without the flavor list.
  if (!flavors.ok()) return errorx::WithMessagef(flavors.error(), "failed to list flavors");
  if (!name.empty()) {
    for (const sdi::Flavor& f : *flavors) {
      if (f.name == name) return f.id;
    }
    // A name that differs only in case counts as not found; the search then runs over all listed
    // flavors.
    logcore::FromContext(ctx).Warn(
        "configured flavor not found, searching for suitable alternative",
        {logcore::Str("flavor-name", name)});
  }
  return findSmallestSuitableFlavor(ctx, *flavors);
}

core::Result<std::vector<std::string>> ResolveNetworkIDs(const core::Context& ctx,
                                                         const openstack::Hub& hub,
                                                         const std::vector<std::string>& names) {
  // An empty list is refused rather than returning no ids.
  if (names.empty()) return core::New("no networks specified");
  sdi::NetworkService neutron = hub.Neutron();
  std::vector<std::string> ids;
  for (const std::string& name : names) {
    // One filtered List per name, so N names make N requests.
    auto nets = neutron.Networks().List(ctx, {.name = name});
    if (!nets.ok()) {
      // List failures pass through withErrorCode so that quota and catalog messages get their
      // codes; a name with no match gets kpx::kNetworkNotFound instead.
      return withErrorCode(errorx::WithMessagef(nets.error(), "failed to list networks matching {}",
                                                strx::Quote(name)));
    }
    if (nets->empty()) {
      return zvcerr::ZarnVeltConnectorError::Wrap(
          kpx::kNetworkNotFound, errorx::Errorf("network {} not found", strx::Quote(name)));
    }
    // Duplicate names are not an error, only logged with the chosen id and the match count.
    if (nets->size() > 1) {
      logcore::FromContext(ctx).Warn(
          "multiple networks match name, using first",
          {logcore::Str("network-name", name), logcore::Str("network-id", nets->front().id),
           logcore::Int("total-matches", static_cast<int64_t>(nets->size()))});
    }
    ids.push_back(nets->front().id);
  }
  return ids;
}

}  // namespace vavm
