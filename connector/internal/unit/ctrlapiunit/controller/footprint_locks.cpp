#include "connector/internal/unit/ctrlapiunit/controller/footprint_locks.h"

namespace controller {

namespace {

// Lives for the whole process: the holders are requests of any controller instance.
syncx::KeyedLocks<std::string>& FootprintLocks() {
  static syncx::KeyedLocks<std::string> locks;
  return locks;
}

}  // namespace

core::Result<syncx::KeyedLocks<std::string>::Held> LockBootstrap(const core::Context& ctx) {
  return FootprintLocks().Lock(ctx, "bootstrap");
}

}  // namespace controller
