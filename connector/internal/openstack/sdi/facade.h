// Facade: what every service facade is made of: one service-client holder. Facades are plain
// values; copies are cheap and every copy drives the same service client, runner settings and
// token.
#pragma once

#include <utility>

#include "connector/internal/openstack/sdi/service_client_holder.h"

namespace sdi {

class Facade {
 public:
  // A facade without a client: every operation fails.
  Facade() = default;
  explicit Facade(serviceClientHolder holder) : holder_(std::move(holder)) {}

  const serviceClientHolder& holder() const { return holder_; }

 protected:
  serviceClientHolder holder_;
};

}  // namespace sdi
