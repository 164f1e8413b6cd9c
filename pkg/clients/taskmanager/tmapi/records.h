// The records of the task manager's API version 2: tasks and activities as the task manager
// sends them, and the bodies the connector sends. Keys are camel case; ids travel as strings
// ("idString") or numbers ("taskId"), durations as duration text ("1m30s").
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/model/errorm/record.h"

namespace tmapi {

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
};

// Every member is omitted when empty.
struct ProgressDetails {
  int64_t bytes_processed = 0;
  int64_t bytes_saved = 0;
  double processing_speed = 0;
  Duration left_time{0};
  std::optional<ExecutionBottleneck> bottleneck;
};

// "total" always, "current" when not 0, then the details at the same level.
struct Progress {
  int64_t total = 0;
  int64_t current = 0;
  ProgressDetails details;
};

struct ExecutionResult {
  std::string code;
  std::optional<errorm::ErrorV1> error;
  std::vector<errorm::ErrorV1> warnings;
  std::string payload;  // raw JSON; omitted when empty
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

// "task state conflict": the task manager answered 409 about a task.
extern const core::Error kTaskConflict;
// "task not found": a task read was answered 404 task-manager/notFound.
extern const core::Error kTaskNotFound;

// True when `err` is, or wraps, kTaskConflict.
bool IsTaskConflictError(const core::Error& err);

// Encoders of the bodies the connector sends, and decoders of the records it reads. The
// decoders throw std::exception on a value of the wrong kind (the callers turn it into an error).
void to_json(nlohmann::ordered_json& j, const ExecutionResult& r);
void to_json(nlohmann::ordered_json& j, const ActivityCreateArgs& a);
void to_json(nlohmann::ordered_json& j, const ConsumerPostArgs& a);
void to_json(nlohmann::ordered_json& j, const ProgressDetails& d);
void to_json(nlohmann::ordered_json& j, const Progress& p);
void to_json(nlohmann::ordered_json& j, const LinkedResource& r);
void from_json(const nlohmann::json& j, TaskData& t);
void from_json(const nlohmann::json& j, ActivityData& a);
void from_json(const nlohmann::json& j, ExecutionResult& r);
void from_json(const nlohmann::json& j, ConsumerPostArgs& a);

// The JSON text of a record; text that is not valid UTF-8 is replaced, never refused.
std::string Marshal(const ExecutionResult& r);
std::string Marshal(const ActivityCreateArgs& a);
std::string Marshal(const ConsumerPostArgs& a);
std::string Marshal(const ProgressDetails& d);

}  // namespace tmapi
