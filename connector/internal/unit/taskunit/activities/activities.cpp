/*
 * Maps each deployment activity kind to a new weighted child activity of the task's factory, with
 * image upload weighing 0.9 and VM creation 0.1.
 */
#include "connector/internal/unit/taskunit/activities/activities.h"

namespace activities {

vadeploy::NewActivityFunc NewActivityFactory(
    std::shared_ptr<tasker::ScalingActivityFactory> factory) {
  if (!factory) return nullptr;
  return [factory = std::move(factory)](vadeploy::ActivityKind kind) -> progress::SinkerPtr {
    switch (kind) {
      case vadeploy::ActivityKind::ImageUpload:
        return factory->CreateWithFactor("zarn_velt_image_upload", 0.9f);
      case vadeploy::ActivityKind::VMCreation:
        return factory->CreateWithFactor("zarn_velt_vm_creation", 0.1f);
    }
    // Reached only for a value outside the enum's named cases, because both named cases return.
    return progress::Discarder();
  };
}

}  // namespace activities
