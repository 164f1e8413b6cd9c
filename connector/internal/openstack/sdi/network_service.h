// NetworkService: the facade over the cluster's networking service (Networking API v2.0).
#pragma once

#include "connector/internal/openstack/sdi/facade.h"

namespace sdi {

class NetworkService : public Facade {
 public:
  using Facade::Facade;
};

}  // namespace sdi
