/*
 * Decodes a hypervisor's CPU information JSON text into sockets and cores per socket through
 * jsonrec field tables. Missing or unreadable parts are tolerated, and the two counts are
 * multiplied through model::MulSat.
 */
#include "usage/internal/collector/cpu_topology.h"

#include "pkg/jsonrec/if_readable.h"
#include "pkg/jsonrec/text.h"
#include "usage/model/sat.h"

namespace collector {

// Both fields are optional and IfReadable, so an absent or unreadable value leaves its default 0
// instead of failing the decode.
constexpr auto JsonFields(jsonrec::Tag<CPUTopology>) {
  return jsonrec::Fields(
      jsonrec::Optional("sockets", &CPUTopology::sockets).With(jsonrec::IfReadable{}),
      jsonrec::Optional("cores", &CPUTopology::cores).With(jsonrec::IfReadable{}));
}

namespace {

// A wrapper for the outer object; only its "topology" member is read.
struct CPUInfo {
  CPUTopology topology;
};

constexpr auto JsonFields(jsonrec::Tag<CPUInfo>) {
  return jsonrec::Fields(
      jsonrec::Optional("topology", &CPUInfo::topology).With(jsonrec::IfReadable{}));
}

}  // namespace

int64_t CPUTopology::TotalCores() const {
  // A record from outside may hold any counts: the product stops at the largest count.
  return model::MulSat(sockets, cores);
}

CPUTopology ReadCPUTopology(std::string_view cpu_info) {
  auto info = jsonrec::DecodeText<CPUInfo>(cpu_info);
  // Text that does not decode at all yields the zeroed topology.
  return info.ok() ? info->topology : CPUTopology{};
}

}  // namespace collector
