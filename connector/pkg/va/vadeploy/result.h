// The output of one appliance deployment run.
#pragma once

#include <string>

#include "connector/pkg/va/vaimg/image_version.h"

namespace vadeploy {

struct Result {
  // The new server.
  std::string VMID;
  // The build the VM was made from.
  vaimg::ImageVersion ImageVersion;
  // The cached image the VM was made from.
  std::string ImageID;
};

}  // namespace vadeploy
