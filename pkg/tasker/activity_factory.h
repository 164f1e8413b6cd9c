// Activities: the task manager's records of the steps of a running task. Every sinker a
// factory makes becomes one activity, created when its stream is opened, advanced by the
// reports written into it (at most one update a second, rising percentages only) and completed
// when the stream is closed. Nothing that goes wrong with an activity changes the task's
// outcome: failures are logged and dropped.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "pkg/clients/taskmanager/tmapi/links.h"
#include "pkg/clocking/clock.h"
#include "pkg/core/context.h"
#include "pkg/progress/scaler.h"
#include "pkg/progress/stream.h"
#include "pkg/token/getter.h"

namespace tasker {

// "activity is abandoned": a report error that leaves its activity uncompleted.
extern const core::Error kActivityAbandoned;

struct ActivityArgs {
  std::string type;
  std::string uuid;
  std::optional<tmapi::Progress> progress;
  std::optional<tmapi::LinkedResource> resource;
  std::string details;  // raw JSON, may be empty
};

class ActivityFactory {
 public:
  virtual ~ActivityFactory() = default;
  virtual progress::SinkerPtr Create(const std::string& activity_type) = 0;
  // The activity's sinker and a factory whose activities are created under it, once it exists.
  virtual std::pair<progress::SinkerPtr, std::shared_ptr<ActivityFactory>> CreateWithChildren(
      const ActivityArgs& args) = 0;
  // Waits until every activity of this factory (not of its children) is completed or given up.
  virtual void Wait() = 0;
};

class ScalingActivityFactory {
 public:
  virtual ~ScalingActivityFactory() = default;
  virtual progress::SinkerPtr Create(const std::string& activity_type) = 0;
  virtual std::pair<progress::SinkerPtr, std::shared_ptr<ActivityFactory>> CreateWithChildren(
      const ActivityArgs& args) = 0;
  // An activity whose progress also counts, weighted by `factor`, in the root activity's.
  virtual progress::SinkerPtr CreateWithFactor(const std::string& activity_type, float factor) = 0;
  // A sinker whose reports are dropped.
  virtual progress::SinkerPtr Root() = 0;
  virtual void Wait() = 0;
};

// The top factory of a task. Its activities' calls run under `ctx` inside `impersonate`, so
// that they carry the task tenant's token, each limited to CallTimeLimit of the task's heartbeat
// interval; their waits (the one-second limit, retry delays, call limits) run on `clock`. An
// activity's creation is sent once. Neither a report nor the close of a stream waits for the
// task manager; Wait does, until `ctx` ends.
std::shared_ptr<ActivityFactory> NewActivityFactory(const core::Context& ctx, tmapi::Task task,
                                                    token::ImpersonateFunc impersonate,
                                                    clocking::Clock* clock);

std::shared_ptr<ScalingActivityFactory> NewScalingActivityFactory(
    std::shared_ptr<progress::Scaler> scaler, std::shared_ptr<ActivityFactory> factory);

}  // namespace tasker
