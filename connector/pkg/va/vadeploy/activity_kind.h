// The two progress activities of one appliance deployment run.
#pragma once

#include <functional>
#include <string>

#include "pkg/progress/stream.h"

namespace vadeploy {

enum class ActivityKind : int {
  // Getting the image of the build into the image service.
  ImageUpload = 0,
  // Creating the VM.
  VMCreation = 1,
};

// "image-upload", "vm-creation", or "ActivityKind(<n>)" for any other value.
std::string String(ActivityKind kind);

// Gives the progress receiver of one activity; called each time a receiver of that kind is
// needed.
using NewActivityFunc = std::function<progress::SinkerPtr(ActivityKind)>;

}  // namespace vadeploy
