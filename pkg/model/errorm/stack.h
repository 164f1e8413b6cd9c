// Causes and call stacks of error chains.
#pragma once

#include <string>
#include <utility>

#include "pkg/model/errorm/record.h"

namespace errorm {

// One cause per error of the chain, outermost first, each with its stack when one is found.
Causes ExtractCauses(const core::Error& err);

// The stack of this one error: a captured call stack (errorx errors), or a domain error's
// debug "stack" (found even when absent or undecodable, then empty).
std::pair<Stack, bool> ExtractStack(const core::Error& err);

// The current call stack from the caller of CurrentStack, after skipping `skip` frames.
Stack CurrentStack(int skip);

// Each error of the chain on its own line, followed by two lines per frame of its stack
// ("name", "\tfile:line"). Empty for none.
std::string FormatWithStacks(const core::Error& err);

}  // namespace errorm
