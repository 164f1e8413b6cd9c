/*
 * Maps each Flavor member to its key in the compute service's JSON and builds the flavor list's
 * query string. Every member is optional, so a missing or null key leaves the member's default.
 */
#include "connector/internal/openstack/nova/flavor.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/nova/wire.h"
#include "pkg/jsonrec/record.h"

namespace nova {

constexpr auto JsonFields(jsonrec::Tag<Flavor>) {
  using jsonrec::Optional;
  using F = Flavor;
  // swap goes through IntOrText because the service reports "" when there is no swap; the tests
  // expect "swap":"" to decode without an error.
  return jsonrec::Fields(Optional("id", &F::id), Optional("disk", &F::disk),
                         Optional("ram", &F::ram), Optional("name", &F::name),
                         Optional("rxtx_factor", &F::rxtx_factor),
                         Optional("swap", &F::swap).With(IntOrText{}), Optional("vcpus", &F::vcpus),
                         Optional("os-flavor-access:is_public", &F::is_public),
                         Optional("OS-FLV-EXT-DATA:ephemeral", &F::ephemeral),
                         Optional("description", &F::description));
}

urlx::Values FlavorListOpts::ToQuery() const {
  urlx::Values q;
  // min_disk and min_ram are optional, so a filter of 0 is still sent as minDisk=0. Only an unset
  // filter is left out.
  if (min_disk) q.Set("minDisk", std::to_string(*min_disk));
  if (min_ram) q.Set("minRam", std::to_string(*min_ram));
  if (!access_type.empty()) q.Set("is_public", access_type);
  if (!sort_key.empty()) q.Set("sort_key", sort_key);
  if (!sort_dir.empty()) q.Set("sort_dir", sort_dir);
  if (!marker.empty()) q.Set("marker", marker);
  // A limit of zero or less sends nothing, leaving the page size to the service.
  if (limit > 0) q.Set("limit", std::to_string(limit));
  return q;
}

}  // namespace nova

JSONREC_DEFINE_TABLE_CODEC(nova::Flavor)
