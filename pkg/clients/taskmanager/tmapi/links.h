// The links of the task manager's API: immutable values bound to one URL each, safe to use
// from any number of threads at once. The long poll hands out tasks with their links.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/clients/taskmanager/tmapi/records.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace tmapi {

class TaskLink;
class ActivityLink;
class ActivityCollectionLink;

// A task with its links.
struct Task {
  TaskData data;
  // The activities of this task.
  std::shared_ptr<const ActivityCollectionLink> activities;
  std::shared_ptr<const TaskLink> self;
  // Set when the task manager's record of this task could not be decoded: `data` then holds
  // only what could be read of it (PolledItem), and the task can only be completed as failed.
  core::Error decode_error;
};

struct Activity {
  ActivityData data;
  std::shared_ptr<const ActivityLink> self;
};

class ConsumerCollectionLink {
 public:
  virtual ~ConsumerCollectionLink() = default;
  // The long poll: at most as many tasks as asked for, none when the task manager had none.
  // It is sent once: a task handed out in an answer that gets lost must not be taken twice.
  virtual core::Result<std::vector<Task>> Post(const core::Context& ctx,
                                               const ConsumerPostArgs& args) const = 0;
};

class TaskCollectionLink {
 public:
  virtual ~TaskCollectionLink() = default;
};

class TaskLink {
 public:
  virtual ~TaskLink() = default;
  virtual core::Error Complete(const core::Context& ctx, const ExecutionResult& result) const = 0;
  // `lod`: the level of detail, none when empty.
  virtual core::Result<Task> Get(const core::Context& ctx, const std::string& lod) const = 0;
  // Whether the task manager asks for the task to be cancelled.
  virtual core::Result<bool> Heartbeat(const core::Context& ctx) const = 0;
  virtual core::Error SetProgress(const core::Context& ctx, int64_t value) const = 0;
  virtual core::Error SetProgressWithDetails(const core::Context& ctx, int64_t value,
                                             const ProgressDetails& details) const = 0;
  // Claims the task; sent once, as the long poll.
  virtual core::Error Start(const core::Context& ctx) const = 0;
  virtual TaskID ID() const = 0;
};

class ActivityCollectionLink {
 public:
  virtual ~ActivityCollectionLink() = default;
  // Sent once: a retried creation whose first answer was lost would make a second activity.
  // With `noreply` the answer carries no activity and none is returned.
  virtual core::Result<std::optional<Activity>> CreateActivity(const core::Context& ctx,
                                                               const ActivityCreateArgs& args,
                                                               bool noreply) const = 0;
  virtual std::shared_ptr<const ActivityCollectionLink> WithTaskIDs(
      const std::vector<TaskID>& ids) const = 0;
};

class ActivityLink {
 public:
  virtual ~ActivityLink() = default;
  virtual core::Error Complete(const core::Context& ctx, const ExecutionResult& result) const = 0;
  virtual core::Result<Activity> Get(const core::Context& ctx, const std::string& lod) const = 0;
  virtual core::Error SetProgress(const core::Context& ctx, int64_t value) const = 0;
  virtual core::Error SetProgressWithDetails(const core::Context& ctx, int64_t value,
                                             const ProgressDetails& details) const = 0;
  virtual core::Error Start(const core::Context& ctx) const = 0;
};

}  // namespace tmapi
