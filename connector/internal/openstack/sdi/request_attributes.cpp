/*
 * Keeps HTTP metrics request attributes in a context under a key private to this file and reads
 * them back. The runner of an attempt uses it to tag every request of that attempt with the
 * operation's name.
 */
#include "connector/internal/openstack/sdi/request_attributes.h"

namespace sdi {

namespace {
// Only this file's functions can set or read the value, since the key lives in an unnamed
// namespace.
const core::ContextKey<httpmetrics::RequestAttributes> kRequestAttributes{};
}  // namespace

core::Context WithRequestAttributes(const core::Context& ctx,
                                    httpmetrics::RequestAttributes attrs) {
  return core::WithValue(ctx, kRequestAttributes, std::move(attrs));
}

httpmetrics::RequestAttributes OperationAttributes(std::string name) {
  httpmetrics::RequestAttributes a;
  a.endpoint = std::move(name);
  return a;
}

httpmetrics::RequestAttributes RequestAttributesFrom(const core::Context& ctx) {
  // A copy is returned, so callers cannot change the attributes held in the context.
  if (const auto* a = ctx.Value(kRequestAttributes)) return *a;
  return {};
}

}  // namespace sdi
