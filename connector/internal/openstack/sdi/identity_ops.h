// The shapes of the identity operations on the runner: one object read from the answer, all
// pages of a list, or a request whose answer is not read. Every id placed in a path is checked
// before the runner starts: one that cannot be exactly one path segment ("", ".", "..") fails
// at once instead of being sent (or retried) as another request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "connector/internal/openstack/sdi/service_client.h"
#include "connector/internal/openstack/sdi/service_client_holder.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/urlx/query.h"

namespace sdi {

// Fails when a segment of `path` cannot be placed in a path as exactly one segment.
core::Error CheckPathSegments(const std::vector<std::string>& path);

// Runs the operation `name` whose attempt sends `call` and decodes the object under `key` of
// the answer. The attempt's error carries the call stack of the failure. Instantiated for the
// identity records of the keystone package.
template <class T>
core::Result<T> RunObjectOperation(const serviceClientHolder& holder, const core::Context& ctx,
                                   std::string_view name, const Call& call, const char* key);

// Runs the list operation `name`: `first` and the next-page links of the answers; the items of
// all pages under `items_key`, in server order.
template <class T>
core::Result<std::vector<T>> RunListOperation(const serviceClientHolder& holder,
                                              const core::Context& ctx, std::string_view name,
                                              const Call& first, const char* items_key);

// Runs the operation `name` whose attempt sends `call`; the answer is not read. The attempt's
// error is the request's error as it is, or with the call stack of the failure when
// `with_stack`.
core::Error RunRequestOperation(const serviceClientHolder& holder, const core::Context& ctx,
                                std::string_view name, const Call& call, bool with_stack = false);

// A request without a body whose answer is not read; `ok` are its accepted statuses.
Call BodilessCall(std::string method, std::vector<std::string> path, std::vector<int> ok);

// The first request of a list: GET with the filters; each page may answer 200, 204 or 300.
Call ListCall(std::vector<std::string> path, urlx::Values query);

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
                                                         const char* items_key) {
  auto got =
      RunListOperation<typename Record::Object>(facade.holder(), ctx, name, first, items_key);
  if (!got.ok()) return got.error();
  std::vector<Record> out;
  out.reserve(got->size());
  for (auto& item : *got) out.push_back(Record{std::move(item), facade});
  return out;
}

}  // namespace sdi
