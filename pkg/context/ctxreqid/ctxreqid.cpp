/*
 * Stores a request id in a context under a file-private key and reads it back, giving an empty
 * string when none was stored.
 */
#include "pkg/context/ctxreqid/ctxreqid.h"

namespace ctxreqid {
namespace {
const core::ContextKey<std::string> kKey;
}  // namespace

core::Context NewContext(const core::Context& ctx, std::string id) {
  return core::WithValue(ctx, kKey, std::move(id));
}

std::string FromContext(const core::Context& ctx) {
  const std::string* id = ctx.Value(kKey);
  return id ? *id : std::string();
}

}  // namespace ctxreqid
