#include "pkg/clients/taskmanager/tmapi/poll_answer.h"

#include <nlohmann/json.hpp>

#include "pkg/jsonrec/if_readable.h"
#include "pkg/jsonrec/text.h"

namespace tmapi {
namespace {

using json = nlohmann::json;

// What is read of a task record that does not decode, each member on its own: enough to
// report the task as failed to the tenant's token scope.
struct SalvagedTenant {
  std::string id;
};

struct SalvagedTask {
  std::optional<StringIntID> id;
  std::string uuid;
  std::string type;
  std::string queue;
  SalvagedTenant tenant;
};

constexpr auto JsonFields(jsonrec::Tag<SalvagedTenant>) {
  return jsonrec::Fields(jsonrec::Optional("id", &SalvagedTenant::id).With(jsonrec::IfReadable{}));
}

constexpr auto JsonFields(jsonrec::Tag<SalvagedTask>) {
  using jsonrec::Optional;
  using S = SalvagedTask;
  return jsonrec::Fields(Optional("idString", &S::id).With(jsonrec::IfReadable{}),
                         Optional("uuid", &S::uuid).With(jsonrec::IfReadable{}),
                         Optional("type", &S::type).With(jsonrec::IfReadable{}),
                         Optional("queue", &S::queue).With(jsonrec::IfReadable{}),
                         Optional("tenant", &S::tenant).With(jsonrec::IfReadable{}));
}

// One item of the answer: the task, or, when its record does not decode, why and what could
// be read of it. An item never fails the answer.
struct TaskOrSalvage {
  core::Error Decode(const json& j, PolledItem& out, const jsonrec::Caps&) const {
    auto task = jsonrec::Decode<TaskData>(j);
    if (task.ok()) {
      out.data = std::move(*task);
      out.id_known = true;
      return {};
    }
    out.decode_error = core::Wrap(task.error(), "failed to decode task");
    auto salvaged = jsonrec::Decode<SalvagedTask>(j);  // fails only for an item that is no object
    if (!salvaged.ok()) return {};
    out.id_known = salvaged->id.has_value();
    if (salvaged->id) out.data.id_string = *salvaged->id;
    out.data.uuid = std::move(salvaged->uuid);
    out.data.type = std::move(salvaged->type);
    out.data.queue = std::move(salvaged->queue);
    out.data.tenant.id = std::move(salvaged->tenant.id);
    return {};
  }
};

struct PollAnswer {
  std::vector<PolledItem> items;
};

constexpr auto JsonFields(jsonrec::Tag<PollAnswer>) {
  return jsonrec::Fields(
      jsonrec::Optional("items", &PollAnswer::items).With(jsonrec::Each<TaskOrSalvage>{}));
}

}  // namespace

core::Result<std::vector<PolledItem>> DecodePollAnswer(std::string_view body) {
  auto answer = jsonrec::DecodeText<PollAnswer>(
      body, {.max_bytes = kMaxPollAnswerBytes, .max_depth = json_converter::kMaxDepth});
  if (!answer.ok()) return answer.error();
  return std::move(answer->items);
}

}  // namespace tmapi
