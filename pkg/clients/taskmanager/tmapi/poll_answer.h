// The answer of the long poll, decoded item by item: one task record that cannot be read does
// not take the others down with it.
#pragma once

#include <string_view>
#include <vector>

#include "pkg/clients/taskmanager/tmapi/records.h"

namespace tmapi {

// One item of the answer. When the record cannot be decoded, `decode_error` says why and
// `data` holds what could still be read of it, each on its own: "idString" (id_known tells
// whether it was read), "uuid", "type", "queue" and the tenant's "id".
struct PolledItem {
  TaskData data;
  core::Error decode_error;
  bool id_known = false;
};

// Decodes {"items": [...]} within kMaxPollAnswerBytes and the depth limit of outside JSON. An
// answer that is not such an object fails as a whole; an absent or null "items" is an empty
// list.
core::Result<std::vector<PolledItem>> DecodePollAnswer(std::string_view body);

}  // namespace tmapi
