// ComputeService: the facade over the cluster's compute service (Compute API v2.1).
#pragma once

#include "connector/internal/openstack/sdi/facade.h"

namespace sdi {

class ComputeService : public Facade {
 public:
  using Facade::Facade;
};

}  // namespace sdi
