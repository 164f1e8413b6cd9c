// The line printed by "tethermill version".
#pragma once

#include <string>

#include "connector/internal/exe/info.h"

namespace cli {

// "<name> version <version>-<build> <branch or local> <commit> <date>\n".
std::string VersionLine(const exe::Info& info);

}  // namespace cli
