// The progress of an appliance deployment as activities of its task: the image upload counts
// for 90 % of the task's progress, the VM creation for 10 %.
#pragma once

#include <memory>

#include "connector/pkg/va/vadeploy/activity_kind.h"
#include "pkg/tasker/activity_factory.h"

namespace activities {

// The activity function handed to the coordinator: each call creates a new activity of the
// kind under the task's root activity; an unknown kind gets a sinker that drops its reports.
// Empty when the task has no activity factory.
vadeploy::NewActivityFunc NewActivityFactory(
    std::shared_ptr<tasker::ScalingActivityFactory> factory);

}  // namespace activities
