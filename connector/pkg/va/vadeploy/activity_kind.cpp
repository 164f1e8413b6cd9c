/*
 * Maps each ActivityKind to its fixed name; any other value falls out of the switch as
 * "ActivityKind(n)".
 */
#include "connector/pkg/va/vadeploy/activity_kind.h"

#include <fmt/format.h>

namespace vadeploy {

std::string String(ActivityKind kind) {
  switch (kind) {
    case ActivityKind::ImageUpload:
      return "image-upload";
    case ActivityKind::VMCreation:
      return "vm-creation";
  }
  return fmt::format("ActivityKind({})", static_cast<int>(kind));
}

}  // namespace vadeploy
