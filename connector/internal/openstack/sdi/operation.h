// The shapes of the facades' operations on the runner, for every service: one object read
// from the answer, all pages of a list, or a request whose answer is only accepted or
// refused. The objects decode by their field tables (keystone/decode.h). Every segment of a
// request's path (ids included) is checked before the runner starts: one that cannot be
// exactly one escaped path segment ("", ".", "..") fails at once, instead of being sent, or
// retried, as another request.
//
//   auto got = sdi::RunRecordOperation<sdi::QoSPolicy>(
//       *this, ctx, "qos-policies.create",
//       sdi::Call::WithBody("POST", {"qos", "policies"}, body, {201}), "policy");
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector/internal/openstack/keystone/decode.h"
#include "connector/internal/openstack/sdi/paging.h"
#include "connector/internal/openstack/sdi/service_client.h"
#include "connector/internal/openstack/sdi/service_client_holder.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/errorx/errorx.h"
#include "pkg/urlx/query.h"

namespace sdi {

// Fails when a segment of `path` cannot be placed in a path as exactly one segment.
core::Error CheckPathSegments(const std::vector<std::string>& path);

// The attempt that sends `call` and decodes the object under `key` of the answer into `slot`
// (a later attempt replaces what an earlier one decoded). Its error carries the call stack of
// the failure.
template <class T>
serviceClientHolder::AttemptFunc ObjectAttempt(const Call& call, const char* key,
                                               std::optional<T>& slot) {
  return [&call, key, &slot](const ServiceClient& client) -> core::Error {
    auto answer = client.DoJSON(call);
    if (!answer.ok()) return errorx::WithStack(answer.error());
    auto object = keystone::DecodeMember<T>(*answer, key);
    if (!object.ok()) return errorx::WithStack(object.error());
    slot = std::move(*object);
    return {};
  };
}

// Runs the operation `name` whose attempt is ObjectAttempt.
template <class T>
core::Result<T> RunObjectOperation(const serviceClientHolder& holder, const core::Context& ctx,
                                   std::string_view name, const Call& call, const char* key,
                                   bool create = false) {
  if (core::Error err = CheckPathSegments(call.path)) return err;
  std::optional<T> slot;
  const serviceClientHolder::AttemptFunc attempt = ObjectAttempt<T>(call, key, slot);
  core::Error err =
      create ? holder.DoCreate(ctx, name, attempt, {}) : holder.Do(ctx, name, attempt);
  if (err) return err;
  return std::move(*slot);
}

// RunObjectOperation for a create that offers no way to look for what an uncertain attempt
// made: it is not repeated after such a failure (see serviceClientHolder::DoCreate).
template <class T>
core::Result<T> RunCreateOperation(const serviceClientHolder& holder, const core::Context& ctx,
                                   std::string_view name, const Call& call, const char* key) {
  return RunObjectOperation<T>(holder, ctx, name, call, key, true);
}

// RunObjectOperation for a create whose result can be found by a list: after a failure that
// may have come after the service made it (see serviceClientHolder::DoCreate), the next
// attempt first lists `look` (all pages) and ends with the first item that `made` accepts; it
// creates again only when there is none. Never a second object from one create.
template <class T>
core::Result<T> RunFindableCreateOperation(const serviceClientHolder& holder,
                                           const core::Context& ctx, std::string_view name,
                                           const Call& call, const char* key, const Call& look,
                                           const Paging& paging,
                                           const std::function<bool(const T&)>& made) {
  if (core::Error err = CheckPathSegments(call.path)) return err;
  if (core::Error err = CheckPathSegments(look.path)) return err;
  std::optional<T> slot;
  const serviceClientHolder::AttemptFunc attempt = ObjectAttempt<T>(call, key, slot);
  auto find = [&](const ServiceClient& client) -> core::Result<bool> {
    auto items = ListAll(client, look, paging);
    if (!items.ok()) return errorx::WithStack(items.error());
    auto decoded = keystone::DecodeItems<T>(*items, paging.items_key.c_str());
    if (!decoded.ok()) return errorx::WithStack(decoded.error());
    for (T& item : *decoded) {
      if (!made(item)) continue;
      slot = std::move(item);
      return true;
    }
    return false;
  };
  if (core::Error err = holder.DoCreate(ctx, name, attempt, find)) return err;
  return std::move(*slot);
}

// RunFindableCreateOperation for a record type: the object with a copy of the facade.
template <class Record, class Facade>
core::Result<Record> RunFindableRecordCreate(
    const Facade& facade, const core::Context& ctx, std::string_view name, const Call& call,
    const char* key, const Call& look, const Paging& paging,
    const std::function<bool(const typename Record::Object&)>& made) {
  auto got = RunFindableCreateOperation<typename Record::Object>(facade.holder(), ctx, name, call,
                                                                 key, look, paging, made);
  if (!got.ok()) return got.error();
  return Record{std::move(*got), facade};
}

// Runs the list operation `name`: `first`, then the next-page links of the answers (see
// ListAll); the items of all pages in server order. A failure of any page fails the attempt,
// and the next attempt starts again from the first page.
template <class T>
core::Result<std::vector<T>> RunListOperation(const serviceClientHolder& holder,
                                              const core::Context& ctx, std::string_view name,
                                              const Call& first, const Paging& paging) {
  if (core::Error err = CheckPathSegments(first.path)) return err;
  std::vector<T> slot;
  core::Error err = holder.Do(ctx, name, [&](const ServiceClient& client) -> core::Error {
    auto items = ListAll(client, first, paging);
    if (!items.ok()) return errorx::WithStack(items.error());
    auto decoded = keystone::DecodeItems<T>(*items, paging.items_key.c_str());
    if (!decoded.ok()) return errorx::WithStack(decoded.error());
    slot = std::move(*decoded);
    return {};
  });
  if (err) return err;
  return slot;
}

// Runs the operation `name` whose attempt sends `call`; the answer is not decoded. The
// attempt's error is the request's error as it is, or with the call stack of the failure when
// `with_stack`.
core::Error RunRequestOperation(const serviceClientHolder& holder, const core::Context& ctx,
                                std::string_view name, const Call& call, bool with_stack = false);

// A request without a body whose answer is not read; `ok` are its accepted statuses.
Call BodilessCall(std::string method, std::vector<std::string> path, std::vector<int> ok);

// The first request of a list: GET with the filters; each page may answer 200, 204 or 300.
Call ListCall(std::vector<std::string> path, urlx::Values query);

// The records of a list, in order: each item followed by `extra` (the facade that returned
// it, for the records that carry one).
template <class Record, class Object, class... Extra>
std::vector<Record> AsRecords(std::vector<Object> items, const Extra&... extra) {
  std::vector<Record> out;
  out.reserve(items.size());
  for (Object& item : items) out.push_back(Record{std::move(item), extra...});
  return out;
}

// RunObjectOperation for a record type (one that names its object type as Record::Object):
// the object with a copy of the facade that returned it.
template <class Record, class Facade>
core::Result<Record> RunRecordOperation(const Facade& facade, const core::Context& ctx,
                                        std::string_view name, const Call& call, const char* key) {
  auto got = RunObjectOperation<typename Record::Object>(facade.holder(), ctx, name, call, key);
  if (!got.ok()) return got.error();
  return Record{std::move(*got), facade};
}

// RunListOperation for a record type: each item with a copy of the facade that returned it.
template <class Record, class Facade>
core::Result<std::vector<Record>> RunRecordListOperation(const Facade& facade,
                                                         const core::Context& ctx,
                                                         std::string_view name, const Call& first,
                                                         const Paging& paging) {
  auto got = RunListOperation<typename Record::Object>(facade.holder(), ctx, name, first, paging);
  if (!got.ok()) return got.error();
  return AsRecords<Record>(std::move(*got), facade);
}

}  // namespace sdi
