#include "usage/internal/collector/cpu_topology.h"

#include "pkg/jsonrec/if_readable.h"
#include "pkg/jsonrec/text.h"

namespace collector {

constexpr auto JsonFields(jsonrec::Tag<CPUTopology>) {
  return jsonrec::Fields(
      jsonrec::Optional("sockets", &CPUTopology::sockets).With(jsonrec::IfReadable{}),
      jsonrec::Optional("cores", &CPUTopology::cores).With(jsonrec::IfReadable{}));
}

namespace {

struct CPUInfo {
  CPUTopology topology;
};

constexpr auto JsonFields(jsonrec::Tag<CPUInfo>) {
  return jsonrec::Fields(
      jsonrec::Optional("topology", &CPUInfo::topology).With(jsonrec::IfReadable{}));
}

}  // namespace

int64_t CPUTopology::TotalCores() const {
  int64_t total = 0;
  // A record from outside may hold any counts: an overflow would be undefined.
  if (__builtin_mul_overflow(sockets, cores, &total)) return 0;
  return total;
}

CPUTopology ReadCPUTopology(std::string_view cpu_info) {
  auto info = jsonrec::DecodeText<CPUInfo>(cpu_info);
  return info.ok() ? info->topology : CPUTopology{};
}

}  // namespace collector
