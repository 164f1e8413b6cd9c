// BlockStorageService: the facade over the cluster's block storage service (Block Storage API v3).
#pragma once

#include "connector/internal/openstack/sdi/facade.h"

namespace sdi {

class BlockStorageService : public Facade {
 public:
  using Facade::Facade;
};

}  // namespace sdi
