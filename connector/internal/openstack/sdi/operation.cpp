/*
 * Holds the non-template helpers of the operation runner: the path-segment check that every
 * Run*Operation makes before handing an attempt to the holder, the request operation that sends a
 * call without decoding its answer, and the builders of bodiless and list calls.
 */
#include "connector/internal/openstack/sdi/operation.h"

#include "pkg/urlx/path.h"

namespace sdi {

core::Error CheckPathSegments(const std::vector<std::string>& path) {
  for (const std::string& segment : path) {
    auto escaped = urlx::EscapePathSegment(segment);
    // Stops at the first segment that cannot be escaped; the escaped text is only tested and never
    // used.
    if (!escaped.ok()) return escaped.error();
  }
  return {};
}

core::Error RunRequestOperation(const serviceClientHolder& holder, const core::Context& ctx,
                                std::string_view name, const Call& call, bool with_stack) {
  // The check runs once before the holder starts, so a bad segment fails without any attempt or
  // retry.
  if (core::Error err = CheckPathSegments(call.path)) return err;
  return holder.Do(ctx, name, [&](const ServiceClient& client) {
    core::Error err = client.Do(call).error();
    return with_stack ? errorx::WithStack(err) : err;
  });
}

Call BodilessCall(std::string method, std::vector<std::string> path, std::vector<int> ok) {
  Call c;
  c.method = std::move(method);
  c.path = std::move(path);
  c.ok = std::move(ok);
  c.discard_answer = true;
  return c;
}

Call ListCall(std::vector<std::string> path, urlx::Values query) {
  Call c;
  c.method = "GET";
  c.path = std::move(path);
  c.query = std::move(query);
  return c;
}

}  // namespace sdi
