// What the usage collector reads from the compute service's records: the flavor embedded in a
// server and a hypervisor's CPU information, both raw JSON from the service. No crash and no
// undefined behaviour on any bytes; what cannot be read counts as 0, never as a negative
// count of GPUs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "usage/internal/collector/cpu_topology.h"
#include "usage/internal/collector/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  nova::Server s;
  s.id = "vm";
  s.flavor = text;
  const collector::Server server = collector::FromNova(core::Context::Background(), s);
  if (server.gpu_count < 0) std::abort();
  const collector::CPUTopology topology = collector::ReadCPUTopology(text);
  (void)topology.TotalCores();
  return 0;
}
