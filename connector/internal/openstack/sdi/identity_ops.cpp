/*
 * Runners shared by the identity facades. Each first escapes every path segment as a check, so an
 * id that cannot be one segment fails before any attempt is made. It then runs its request in
 * holder.Do, which calls the lambda once per attempt, and hands out the result only after Do
 * reports success. The object runner decodes one member of the answer, the list runner gathers all
 * pages and decodes them as one list, and the request runner keeps no answer.
 */
#include "connector/internal/openstack/sdi/identity_ops.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "connector/internal/openstack/keystone/catalog.h"
#include "connector/internal/openstack/keystone/decode.h"
#include "connector/internal/openstack/keystone/domain.h"
#include "connector/internal/openstack/keystone/group.h"
#include "connector/internal/openstack/keystone/project.h"
#include "connector/internal/openstack/keystone/role.h"
#include "connector/internal/openstack/keystone/user.h"
#include "connector/internal/openstack/sdi/paging.h"
#include "pkg/errorx/errorx.h"
#include "pkg/urlx/path.h"

namespace sdi {

// The escaped text is dropped because escaping only serves as the validity test; an empty path
// passes.
core::Error CheckPathSegments(const std::vector<std::string>& path) {
  for (const std::string& segment : path) {
    auto escaped = urlx::EscapePathSegment(segment);
    if (!escaped.ok()) return escaped.error();
  }
  return {};
}

template <class T>
core::Result<T> RunObjectOperation(const serviceClientHolder& holder, const core::Context& ctx,
                                   std::string_view name, const Call& call, const char* key) {
  if (core::Error err = CheckPathSegments(call.path)) return err;
  // Set only by an attempt that decoded successfully; Do returning no error means some attempt set
  // it, which the dereference at the end relies on.
  std::optional<T> slot;
  core::Error err = holder.Do(ctx, name, [&](const ServiceClient& client) -> core::Error {
    auto answer = client.DoJSON(call);
    if (!answer.ok()) return errorx::WithStack(answer.error());
    auto object = keystone::DecodeMember<T>(*answer, key);
    if (!object.ok()) return errorx::WithStack(object.error());
    slot = std::move(*object);
    return {};
  });
  if (err) return err;
  return std::move(*slot);
}

template <class T>
core::Result<std::vector<T>> RunListOperation(const serviceClientHolder& holder,
                                              const core::Context& ctx, std::string_view name,
                                              const Call& first, const char* items_key) {
  if (core::Error err = CheckPathSegments(first.path)) return err;
  std::vector<T> slot;
  core::Error err = holder.Do(ctx, name, [&](const ServiceClient& client) -> core::Error {
    // ListAll walks every page inside one attempt, so when a later page fails, the next attempt
    // starts again from the first page instead of keeping the earlier items.
    auto items = ListAll(client, first, Paging{items_key, PageStyle::kLinksNext, ""});
    if (!items.ok()) return errorx::WithStack(items.error());
    // The gathered items are wrapped back under items_key so the member decoder can read them; for
    // example, items [a, b] for "groups" become {"groups": [a, b]}.
    auto decoded =
        keystone::DecodeListMember<T>(nlohmann::json{{items_key, std::move(*items)}}, items_key);
    if (!decoded.ok()) return errorx::WithStack(decoded.error());
    slot = std::move(*decoded);
    return {};
  });
  if (err) return err;
  return slot;
}

// The subtree assignment passes with_stack true; delete, assign and revoke leave it out and return
// the request's error unwrapped.
core::Error RunRequestOperation(const serviceClientHolder& holder, const core::Context& ctx,
                                std::string_view name, const Call& call, bool with_stack) {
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

// Explicit instantiations for each record type the identity facades decode; a new record type
// needs its own line here.
#define SDI_IDENTITY_OPERATIONS(T)                                                                 \
  template core::Result<T> RunObjectOperation<T>(const serviceClientHolder&, const core::Context&, \
                                                 std::string_view, const Call&, const char*);      \
  template core::Result<std::vector<T>> RunListOperation<T>(                                       \
      const serviceClientHolder&, const core::Context&, std::string_view, const Call&,             \
      const char*);
SDI_IDENTITY_OPERATIONS(keystone::Project)
SDI_IDENTITY_OPERATIONS(keystone::User)
SDI_IDENTITY_OPERATIONS(keystone::Role)
SDI_IDENTITY_OPERATIONS(keystone::Domain)
SDI_IDENTITY_OPERATIONS(keystone::Group)
SDI_IDENTITY_OPERATIONS(keystone::CatalogService)
SDI_IDENTITY_OPERATIONS(keystone::CatalogEndpoint)
#undef SDI_IDENTITY_OPERATIONS

}  // namespace sdi
