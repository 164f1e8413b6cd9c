// What the application needs from the entry point: the unit environment's four operations,
// which it hands on to the units it builds.
#pragma once

#include "connector/internal/unitenv/env.h"

namespace zvcapp {

class Domain : public unitenv::Env {};

}  // namespace zvcapp
