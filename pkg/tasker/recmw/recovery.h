// The recovery layer of a queue's operation: a fault (an exception) escaping the layers below
// ends that one task with the error "UnhandledPanic" of the unit's domain instead of ending the
// process.
#pragma once

#include "pkg/model/errorm/record.h"
#include "pkg/tasker/middleware.h"

namespace recmw {

// The code of the error a recovered fault becomes.
inline constexpr char kUnhandledPanic[] = "UnhandledPanic";

// A recovered fault is logged ("panic recovered", with its stack), told to the context's panic
// observers and returned as {domain, "UnhandledPanic", message: the fault's text} with the
// current stack in its debug information. Normal returns pass through unchanged.
tasker::MidOperation NewRecovery(errorm::Domain domain);

}  // namespace recmw
