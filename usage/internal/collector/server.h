// Server: one counted VM of a project, as the collector reads it from the compute service's
// server record with its embedded flavor.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "connector/internal/openstack/nova/server.h"
#include "pkg/core/context.h"

namespace collector {

struct Server {
  std::string id{};
  int64_t vcpus = 0;
  int64_t ram = 0;  // MB
  std::string flavor_name{};
  int64_t gpu_count = 0;
  bool microsoft_licensed = false;
  friend bool operator==(const Server&, const Server&) = default;
};

// Whether a VM in this status is counted: all but "SHELVED", "SHELVED_OFFLOADED" and
// "DELETED".
bool IsCounted(const std::string& status);

// The counted VM of a server record: "vcpus" and "ram" of the embedded flavor when they are
// numbers (else 0), its "original_name", the GPU count of its extra specs and the
// "microsoft_licensed" tag. A negative GPU count logs a warning (on the context's logger)
// and reads 0.
Server FromNova(const core::Context& ctx, const nova::Server& s);

// The count of the flavor's "pci_passthrough:alias" ("<alias>:<count>"); 0 when the extra
// specs or the key are missing, the text has no ":" or the count is no decimal integer.
// May be negative.
int64_t extractGPUCount(const nlohmann::json& flavor);

}  // namespace collector
