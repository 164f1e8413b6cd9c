// The records of the task manager's API version 2: tasks and activities as the task manager
// sends them, and the bodies the connector sends. Keys are camel case; ids travel as strings
// ("idString") or numbers ("taskId"), durations as duration text ("1m30s"). Each record is
// declared once, as its field table below; the odd values (ids, durations, a progress whose
// details share its object) have codecs of their own, defined in records.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/jsonrec/codec.h"
#include "pkg/model/errorm/record.h"

namespace tmapi {

// The most bytes of a task's argument, and of its context, as compact JSON: the argument of a
// tenant task is a few KiB. A task whose argument is larger is refused, and completed as failed.
inline constexpr size_t kMaxArgumentBytes = 1 << 20;
// The most bytes of a long-poll answer: it holds one task (one is asked for), whose argument
// and context may each take kMaxArgumentBytes. The task manager is a trusted peer: the cap bounds
// the memory of one answer, and leaves room for a task with a refused argument to be read, so
// that the task can be completed as failed instead of being handed out again.
inline constexpr size_t kMaxPollAnswerBytes = 16 << 20;

// A 64-bit id written as a JSON string of decimal digits.
struct StringIntID {
  int64_t value = 0;
  std::string String() const { return std::to_string(value); }
  bool operator==(const StringIntID&) const = default;
};
// A task id written as a JSON number.
struct TaskID {
  int64_t value = 0;
  std::string String() const { return std::to_string(value); }
  bool operator==(const TaskID&) const = default;
};
// An activity id written as a JSON number.
struct ActivityID {
  int64_t value = 0;
  std::string String() const { return std::to_string(value); }
  bool operator==(const ActivityID&) const = default;
};
// A duration written as duration text.
using Duration = std::chrono::nanoseconds;

// Reads the text of a StringIntID: an optional sign and decimal digits in the 64-bit range.
core::Result<int64_t> ParseStringIntID(std::string_view text);

struct LinkedResource {
  std::string id;
  std::string type;  // omitted when empty
  std::string name;  // omitted when empty
};

struct Actor {
  std::string id;
  std::string cluster_id;
};

struct Tenant {
  std::string id;
  std::string uuid;
  std::string name;
  std::string locator;
};

struct TaskAffinity {
  std::string agent_id;
  std::string cluster_id;
};

struct ExecutionBottleneck {
  int64_t source = 0;
  int64_t destination = 0;
  int64_t processing = 0;
  bool operator==(const ExecutionBottleneck&) const = default;
};

// Every member is omitted when empty.
struct ProgressDetails {
  int64_t bytes_processed = 0;
  int64_t bytes_saved = 0;
  double processing_speed = 0;
  Duration left_time{0};
  std::optional<ExecutionBottleneck> bottleneck;
  bool operator==(const ProgressDetails&) const = default;
};

// "total" always, "current" when not 0, then the details at the same level.
struct Progress {
  int64_t total = 0;
  int64_t current = 0;
  ProgressDetails details;
  bool operator==(const Progress&) const = default;
};

struct ExecutionResult {
  std::string code;
  std::optional<errorm::ErrorV1> error;
  std::vector<errorm::ErrorV1> warnings;
  std::string payload;  // raw JSON kept as its text (a null as "null"); omitted when empty
};

using Timestamp = std::optional<core::TimePoint>;

// A task as the task manager sends it.
struct TaskData {
  StringIntID id_string;
  std::string uuid;
  std::string type;
  std::string queue;
  std::string priority;
  Duration heartbeat_interval{0};
  Duration queue_timeout{0};
  Duration acknowledgement_timeout{0};
  Duration execution_timeout{0};
  Duration lifetime{0};
  int64_t max_assignment_count = 0;
  bool cancellable = false;
  std::string started_by_user;
  std::optional<LinkedResource> policy;
  Progress progress;
  std::optional<LinkedResource> resource;
  std::vector<std::string> tags;
  std::optional<TaskAffinity> affinity;
  std::string argument;  // raw JSON
  std::string context;   // raw JSON
  std::string state;
  Actor issuer;
  Timestamp enqueued_at;
  Timestamp assigned_at;
  Timestamp started_at;
  Timestamp updated_at;
  Timestamp completed_at;
  int64_t assignment_count = 0;
  bool cancel_requested = false;
  Actor executor;
  Tenant tenant;
  ExecutionResult result;

  // None for the result codes "ok" and "warning"; otherwise the error form of the finished
  // task: "task <id> of type <type> failed with result code "<code>"", then the domain error
  // of the result when there is one, which is also its cause.
  core::Error Error() const;
};

// An activity as the task manager sends it.
struct ActivityData {
  StringIntID id_string;
  std::string uuid;
  std::string type;
  TaskID task_id;
  ActivityID parent_activity_id;
  Progress progress;
  std::vector<std::string> tags;
  std::optional<LinkedResource> policy;
  std::optional<LinkedResource> resource;
  std::string state;
  std::string details;  // raw JSON
  std::string started_by_user;
  std::string context;  // raw JSON
  Timestamp created_at;
  Timestamp started_at;
  Timestamp updated_at;
  Timestamp completed_at;
  Actor executor;
  Tenant tenant;
  ExecutionResult result;
};

// The body of an activity creation.
struct ActivityCreateArgs {
  std::string uuid;
  std::string type;
  TaskID task_id;
  ActivityID parent_activity_id;
  std::vector<std::string> tags;
  std::optional<Progress> progress;
  std::optional<LinkedResource> resource;
  std::string state;
  std::string details;  // raw JSON
};

// The body of the long poll.
struct ConsumerPostArgs {
  std::vector<std::string> queues;
  Duration timeout{0};
  int64_t qos = 0;
};

// An accepted long-poll answer that cannot be read (over kMaxPollAnswerBytes, not JSON, not an
// object with "items"): the tasks it may hold can neither be run nor completed. Its text is
// "failed to decode response body: <why>".
class UnreadableAnswerError final : public core::ErrorNode {
 public:
  explicit UnreadableAnswerError(core::Error cause) : cause_(std::move(cause)) {}
  std::string Text() const override { return "failed to decode response body: " + cause_.text(); }
  core::Error Unwrap() const override { return cause_; }

 private:
  core::Error cause_;
};

// "task state conflict": the task manager answered 409 about a task.
extern const core::Error kTaskConflict;
// "task not found": a task read was answered 404 task-manager/notFound.
extern const core::Error kTaskNotFound;

// True when `err` is, or wraps, kTaskConflict.
bool IsTaskConflictError(const core::Error& err);

// The JSON text of a body the connector sends; text that is not valid UTF-8 is replaced,
// never refused.
std::string Marshal(const ExecutionResult& r);
std::string Marshal(const ActivityCreateArgs& a);
std::string Marshal(const ConsumerPostArgs& a);
std::string Marshal(const ProgressDetails& d);

// Duration text ("1m30s", "500ms", "0s"); a JSON number or text that does not parse is an
// error.
struct DurationText {
  core::Error Decode(const nlohmann::json& j, Duration& out) const;
  void Encode(nlohmann::ordered_json& j, const Duration& d) const;
};

// Raw JSON kept as its compact text, a null as "null" (jsonrec::RawText, whose header brings in
// the whole JSON library).
struct RawJSON {
  core::Error Decode(const nlohmann::json& j, std::string& out, const jsonrec::Caps& caps) const;
  void Encode(nlohmann::ordered_json& j, const std::string& text) const;
};

}  // namespace tmapi

// The value types: a StringIntID is a JSON string of decimal digits, a TaskID and an
// ActivityID are JSON numbers. A Progress is an object holding "total", "current" and the keys
// of its details side by side.
template <>
struct jsonrec::ValueCodec<tmapi::StringIntID> {
  static core::Error Decode(const nlohmann::json& j, tmapi::StringIntID& out, const Caps&);
  static void Encode(nlohmann::ordered_json& j, const tmapi::StringIntID& id);
};
template <>
struct jsonrec::ValueCodec<tmapi::TaskID> {
  static core::Error Decode(const nlohmann::json& j, tmapi::TaskID& out, const Caps&);
  static void Encode(nlohmann::ordered_json& j, const tmapi::TaskID& id);
};
template <>
struct jsonrec::ValueCodec<tmapi::ActivityID> {
  static core::Error Decode(const nlohmann::json& j, tmapi::ActivityID& out, const Caps&);
  static void Encode(nlohmann::ordered_json& j, const tmapi::ActivityID& id);
};
template <>
struct jsonrec::ValueCodec<tmapi::Progress> {
  static core::Error Decode(const nlohmann::json& j, tmapi::Progress& out, const Caps&);
  static void Encode(nlohmann::ordered_json& j, const tmapi::Progress& p);
};

namespace tmapi {

// Records the connector only reads keep every key Optional: an absent or null key leaves the
// member as it was. Raw JSON members keep a null as the text "null".

constexpr auto JsonFields(jsonrec::Tag<LinkedResource>) {
  return jsonrec::Fields(jsonrec::Optional("id", &LinkedResource::id),
                         jsonrec::OmitEmpty("type", &LinkedResource::type),
                         jsonrec::OmitEmpty("name", &LinkedResource::name));
}

constexpr auto JsonFields(jsonrec::Tag<Actor>) {
  return jsonrec::Fields(jsonrec::Optional("id", &Actor::id),
                         jsonrec::Optional("clusterId", &Actor::cluster_id));
}

constexpr auto JsonFields(jsonrec::Tag<Tenant>) {
  return jsonrec::Fields(
      jsonrec::Optional("id", &Tenant::id), jsonrec::OmitEmpty("uuid", &Tenant::uuid),
      jsonrec::OmitEmpty("name", &Tenant::name), jsonrec::OmitEmpty("locator", &Tenant::locator));
}

constexpr auto JsonFields(jsonrec::Tag<TaskAffinity>) {
  return jsonrec::Fields(jsonrec::Optional("agentId", &TaskAffinity::agent_id),
                         jsonrec::Optional("clusterId", &TaskAffinity::cluster_id));
}

constexpr auto JsonFields(jsonrec::Tag<ExecutionBottleneck>) {
  return jsonrec::Fields(jsonrec::OmitEmpty("source", &ExecutionBottleneck::source),
                         jsonrec::OmitEmpty("destination", &ExecutionBottleneck::destination),
                         jsonrec::OmitEmpty("processing", &ExecutionBottleneck::processing));
}

constexpr auto JsonFields(jsonrec::Tag<ProgressDetails>) {
  using jsonrec::OmitEmpty;
  using D = ProgressDetails;
  return jsonrec::Fields(OmitEmpty("bytesProcessed", &D::bytes_processed),
                         OmitEmpty("bytesSaved", &D::bytes_saved),
                         OmitEmpty("processingSpeed", &D::processing_speed),
                         OmitEmpty("leftTime", &D::left_time).With(DurationText{}),
                         OmitEmpty("bottleneck", &D::bottleneck));
}

// Raw JSON: kept as its text, a null included; left out when empty.
template <class T>
constexpr auto RawField(std::string_view key, std::string T::*member) {
  return jsonrec::OmitEmpty(key, member).With(RawJSON{}).NullIsValue();
}

constexpr auto JsonFields(jsonrec::Tag<ExecutionResult>) {
  return jsonrec::Fields(jsonrec::Optional("code", &ExecutionResult::code),
                         jsonrec::OmitEmpty("error", &ExecutionResult::error),
                         jsonrec::OmitEmpty("warnings", &ExecutionResult::warnings),
                         RawField("payload", &ExecutionResult::payload));
}

constexpr auto JsonFields(jsonrec::Tag<TaskData>) {
  using jsonrec::Optional;
  using T = TaskData;
  // A task without an id (absent or null) cannot be started nor completed: it is no task the
  // connector can take, never task 0.
  return jsonrec::Fields(
      jsonrec::Required("idString", &T::id_string), Optional("uuid", &T::uuid),
      Optional("type", &T::type), Optional("queue", &T::queue), Optional("priority", &T::priority),
      Optional("heartBeatInterval", &T::heartbeat_interval).With(DurationText{}),
      Optional("queueTimeout", &T::queue_timeout).With(DurationText{}),
      Optional("ackTimeout", &T::acknowledgement_timeout).With(DurationText{}),
      Optional("execTimeout", &T::execution_timeout).With(DurationText{}),
      Optional("lifeTime", &T::lifetime).With(DurationText{}),
      Optional("maxAssignCount", &T::max_assignment_count),
      Optional("cancellable", &T::cancellable), Optional("startedByUser", &T::started_by_user),
      Optional("policy", &T::policy), Optional("progress", &T::progress),
      Optional("resource", &T::resource), Optional("tags", &T::tags),
      Optional("affinity", &T::affinity),
      RawField("argument", &T::argument).MaxLen(kMaxArgumentBytes),
      RawField("context", &T::context).MaxLen(kMaxArgumentBytes), Optional("state", &T::state),
      Optional("issuer", &T::issuer), Optional("enqueuedAt", &T::enqueued_at),
      Optional("assignedAt", &T::assigned_at), Optional("startedAt", &T::started_at),
      Optional("updatedAt", &T::updated_at), Optional("completedAt", &T::completed_at),
      Optional("assignCount", &T::assignment_count),
      Optional("cancelRequested", &T::cancel_requested), Optional("executor", &T::executor),
      Optional("tenant", &T::tenant), Optional("result", &T::result));
}

constexpr auto JsonFields(jsonrec::Tag<ActivityData>) {
  using jsonrec::Optional;
  using A = ActivityData;
  return jsonrec::Fields(
      Optional("idString", &A::id_string), Optional("uuid", &A::uuid), Optional("type", &A::type),
      Optional("taskId", &A::task_id), Optional("parentActivityId", &A::parent_activity_id),
      Optional("progress", &A::progress), Optional("tags", &A::tags),
      Optional("policy", &A::policy), Optional("resource", &A::resource),
      Optional("state", &A::state), RawField("details", &A::details),
      Optional("startedByUser", &A::started_by_user), RawField("context", &A::context),
      Optional("createdAt", &A::created_at), Optional("startedAt", &A::started_at),
      Optional("updatedAt", &A::updated_at), Optional("completedAt", &A::completed_at),
      Optional("executor", &A::executor), Optional("tenant", &A::tenant),
      Optional("result", &A::result));
}

constexpr auto JsonFields(jsonrec::Tag<ActivityCreateArgs>) {
  using jsonrec::OmitEmpty;
  using jsonrec::Optional;
  using A = ActivityCreateArgs;
  return jsonrec::Fields(
      OmitEmpty("uuid", &A::uuid), Optional("type", &A::type), Optional("taskId", &A::task_id),
      OmitEmpty("parentActivityId", &A::parent_activity_id), OmitEmpty("tags", &A::tags),
      OmitEmpty("progress", &A::progress), OmitEmpty("resource", &A::resource),
      Optional("state", &A::state), RawField("details", &A::details));
}

constexpr auto JsonFields(jsonrec::Tag<ConsumerPostArgs>) {
  return jsonrec::Fields(
      jsonrec::Optional("queues", &ConsumerPostArgs::queues),
      jsonrec::OmitEmpty("timeout", &ConsumerPostArgs::timeout).With(DurationText{}),
      jsonrec::OmitEmpty("qos", &ConsumerPostArgs::qos));
}

}  // namespace tmapi
