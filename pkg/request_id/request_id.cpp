/*
 * Stores a request id in a context under a key private to this file, so it can only be set or read
 * through these functions. A new id is the text of a random version 4 UUID.
 */
#include "pkg/request_id/request_id.h"

#include "pkg/uuidx/uuid.h"

namespace request_id {

namespace {
const core::ContextKey<std::string> kRequestIDKey{};
}  // namespace

core::Context ContextWithNewRequestID(const core::Context& ctx) {
  return ContextWithRequestID(ctx, uuidx::UUID::NewV4().String());
}

core::Context ContextWithRequestID(const core::Context& ctx, std::string id) {
  return core::WithValue(ctx, kRequestIDKey, std::move(id));
}

std::optional<std::string> FromContext(const core::Context& ctx) {
  const std::string* id = ctx.Value(kRequestIDKey);
  // A context without the key gives nullopt, but an id set to the empty string is still returned
  // as a value.
  if (id == nullptr) return std::nullopt;
  return *id;
}

}  // namespace request_id
