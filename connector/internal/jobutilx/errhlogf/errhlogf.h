// An error handler that logs every error it receives.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "pkg/jobutil/errh/errh.h"
#include "pkg/logcore/field.h"

namespace errhlogf {

// A logger's function of one level.
using LogFunc = std::function<void(std::string_view message, std::vector<logcore::Field> fields)>;

// Logs each error (none is skipped) as "suppressed error" with the field "error".
errh::Handler Log(LogFunc log);

}  // namespace errhlogf
