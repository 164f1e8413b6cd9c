// The version file of a build-storage build ("Media64/Vers.ion"): lines of KEY = VALUE, "#"
// comments and blank lines.
//
//   # build metadata
//   MAJOR_VERSION = 24
//   MINOR_VERSION=10
//   BUILD_NUMBER=1234        (optional: the build directory's number otherwise)
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/core/result.h"
#include "virtual-appliance-deployer/deployment/download/kelp_version.h"

namespace download {

// The most bytes of a version file that are read.
inline constexpr size_t kMaxVersionFileBytes = 64 * 1024;

// The version a version file gives for the build directory `build`: keys are case-sensitive,
// a later line overrides an earlier one, a value that is not a decimal integer leaves its key
// unset, unknown keys are ignored. Raw is "<major>.<minor>.<build>". Error "invalid version
// file: missing MAJOR_VERSION or MINOR_VERSION" when the major or the minor version is 0.
core::Result<KelpVersion> ParseVersionFile(std::string_view body, int64_t build);

}  // namespace download
