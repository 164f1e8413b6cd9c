// The application name and version parsed into numbers; text form "name/major.minor.patch+build".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/core/result.h"

namespace app_info {

struct Version {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  int64_t build = 0;
  std::string String() const;  // "1.44.0+924"
};

struct AppInfo {
  std::string name;
  app_info::Version version;
  std::string String() const;  // "tethermill/1.44.0+924"
};

// `version` must be three "."-separated decimal integers and `build` one; `name` non-empty.
core::Result<AppInfo> New(std::string_view name, std::string_view version, std::string_view build);

}  // namespace app_info
