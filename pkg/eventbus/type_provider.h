// TypeProvider: an event record that chooses its own routing key.
#pragma once

#include "pkg/eventbus/type.h"

namespace eventbus {

class TypeProvider {
 public:
  virtual ~TypeProvider() = default;
  virtual Type EventType() const = 0;

 protected:
  TypeProvider() = default;
  TypeProvider(const TypeProvider&) = default;
  TypeProvider& operator=(const TypeProvider&) = default;
};

}  // namespace eventbus
