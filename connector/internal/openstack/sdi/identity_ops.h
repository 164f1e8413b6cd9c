// The list shapes of the identity operations: the identity service names its next page in
// the answer's "links" object ({"next": "<absolute URL>"}). Everything else of the operations'
// shapes is shared by every service (operation.h).
#pragma once

#include <string_view>
#include <vector>

#include "connector/internal/openstack/sdi/operation.h"

namespace sdi {

// RunListOperation with the identity service's paging: the items under `items_key`.
template <class T>
core::Result<std::vector<T>> RunListOperation(const serviceClientHolder& holder,
                                              const core::Context& ctx, std::string_view name,
                                              const Call& first, const char* items_key) {
  return RunListOperation<T>(holder, ctx, name, first,
                             Paging{items_key, PageStyle::kLinksNext, ""});
}

// RunRecordListOperation with the identity service's paging.
template <class Record, class Facade>
core::Result<std::vector<Record>> RunRecordListOperation(const Facade& facade,
                                                         const core::Context& ctx,
                                                         std::string_view name, const Call& first,
                                                         const char* items_key) {
  return RunRecordListOperation<Record>(facade, ctx, name, first,
                                        Paging{items_key, PageStyle::kLinksNext, ""});
}

}  // namespace sdi
