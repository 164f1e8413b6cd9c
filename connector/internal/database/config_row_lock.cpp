#include "connector/internal/database/config_row_lock.h"

namespace database {

namespace {

// The row is a single one: one key.
constexpr int kRow = 0;

// Lives for the whole process: the holders are requests and passes of any instance.
syncx::KeyedLocks<int>& RowLocks() {
  static syncx::KeyedLocks<int> locks;
  return locks;
}

}  // namespace

core::Result<ConfigRowHeld> LockConfigRow(const core::Context& ctx) {
  return RowLocks().Lock(ctx, kRow);
}

std::size_t ConfigRowLockWaiting() { return RowLocks().Waiting(kRow); }

}  // namespace database
