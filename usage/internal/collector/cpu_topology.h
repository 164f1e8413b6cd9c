// CPUTopology: the sockets and cores per socket of a hypervisor, as the compute service's
// hypervisor record gives them in its CPU information (raw JSON kept as text).
#pragma once

#include <cstdint>
#include <string_view>

namespace collector {

struct CPUTopology {
  int64_t sockets = 0;
  int64_t cores = 0;  // per socket

  // Sockets times cores per socket; 0 for a product no 64-bit integer holds.
  int64_t TotalCores() const;
};

// The "topology" of the CPU information, read leniently: information that is no JSON object,
// a topology that is none, and a count that is no integer read as 0.
CPUTopology ReadCPUTopology(std::string_view cpu_info);

}  // namespace collector
