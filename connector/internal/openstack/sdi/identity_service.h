// IdentityService: the facade over the cluster's identity service (Identity API v3).
#pragma once

#include "connector/internal/openstack/sdi/facade.h"

namespace sdi {

class IdentityService : public Facade {
 public:
  using Facade::Facade;
};

}  // namespace sdi
