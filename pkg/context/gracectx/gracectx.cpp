/*
 * Looks up a grace context stored under a private key; Get rejoins it with the caller's values, or
 * hands back the caller's context when there is none.
 */
#include "pkg/context/gracectx/gracectx.h"

#include "pkg/context/joinctx/joinctx.h"

namespace gracectx {
namespace {
const core::ContextKey<core::Context> kKey;
}  // namespace

core::Context Current(const core::Context& ctx) {
  const core::Context* grace = ctx.Value(kKey);
  return grace ? *grace : ctx;
}

core::Context Get(const core::Context& ctx) {
  core::Context current = Current(ctx);
  // The nodes match when Current returned `ctx` itself, so no join is built.
  if (current.node() == ctx.node()) return ctx;
  return joinctx::ValuesReplacing(current, ctx);
}

}  // namespace gracectx
