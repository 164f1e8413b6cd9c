#include "connector/internal/provisioning/tenant_locks.h"

namespace provisioning {

TenantLocks& TenantLocks::Process() {
  static TenantLocks locks;
  return locks;
}

}  // namespace provisioning
