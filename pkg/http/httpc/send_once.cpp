/*
 * Sets and reads a context flag that marks requests which must reach the server at most once.
 */
#include "pkg/http/httpc/send_once.h"

namespace httpc {
namespace {
const core::ContextKey<bool> kSendOnceKey{};
}  // namespace

core::Context WithSendOnce(const core::Context& ctx) {
  return core::WithValue(ctx, kSendOnceKey, true);
}

bool IsSendOnce(const core::Context& ctx) {
  const bool* v = ctx.Value(kSendOnceKey);
  // An unset key, or a false value, counts as not marked.
  return v != nullptr && *v;
}

}  // namespace httpc
