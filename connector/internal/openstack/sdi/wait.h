// Wait: polls a check until it reports done: at once, then 1 s after the end of each check,
// for at most 24 hours, ended early by the context.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "pkg/clocking/clock.h"
#include "pkg/core/context.h"
#include "pkg/repeatx/delay.h"

namespace sdi {

// (done, error): done ends the wait with the error (none: success); not done goes on, the
// error being the reason shown in the debug record "wait" ("timeout" when there is none).
using CheckFunc = std::function<std::pair<bool, core::Error>()>;

// Adds delay options after the defaults (1 s fixed delay, errors time budget 86400 s).
using WaitOption = std::function<void(std::vector<repeatx::DelayOption>&)>;

// Ends with the check's error when done, with the last reason when the 24 hours have passed,
// with the context's error when it ends first. Delays run on `clock`.
core::Error Wait(const core::Context& ctx, clocking::Clock* clock, const CheckFunc& check,
                 const std::vector<WaitOption>& opts = {});

}  // namespace sdi
