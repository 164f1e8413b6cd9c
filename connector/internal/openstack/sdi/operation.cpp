#include "connector/internal/openstack/sdi/operation.h"

#include "pkg/strx/strx.h"
#include "pkg/urlx/path.h"

namespace sdi {

core::Error CheckSegments(const Call& call) {
  for (const std::string& segment : call.path) {
    auto escaped = urlx::EscapePathSegment(segment);
    if (!escaped.ok()) return escaped.error();
  }
  return {};
}

core::Error DecodeFailure(const char* key, std::string_view why) {
  return core::New("failed to decode " + strx::Quote(key) + " of the answer: " + std::string(why));
}

core::Error RequestOperation(const serviceClientHolder& holder, const core::Context& ctx,
                             std::string_view name, const Call& call) {
  if (core::Error err = CheckSegments(call)) return err;
  return holder.Do(ctx, name, [&](const ServiceClient& client) { return client.Do(call).error(); });
}

Call ListFirstCall(std::vector<std::string> path, urlx::Values query) {
  Call c;
  c.method = "GET";
  c.path = std::move(path);
  c.query = std::move(query);
  return c;
}

}  // namespace sdi
