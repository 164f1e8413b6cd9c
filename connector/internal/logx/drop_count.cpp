/*
 * Carries a shared count of dropped log records in a context, so code that holds only the context
 * can read it.
 */
#include "connector/internal/logx/drop_count.h"

namespace logx {
namespace {
const core::ContextKey<std::shared_ptr<DropCount>> kDropCountKey;
}  // namespace

core::Context WithDropCount(const core::Context& ctx, std::shared_ptr<DropCount> count) {
  return core::WithValue(ctx, kDropCountKey, std::move(count));
}

std::uint64_t DroppedRecords(const core::Context& ctx) {
  const std::shared_ptr<DropCount>* count = ctx.Value(kDropCountKey);
  // Gives 0 both when the key is absent and when it holds a null pointer.
  return count != nullptr && *count ? (*count)->Get() : 0;
}

}  // namespace logx
