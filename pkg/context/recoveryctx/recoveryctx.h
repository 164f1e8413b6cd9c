// Panic observers carried in a context: code that recovers an unexpected fault tells them
// before turning it into an error.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "pkg/core/context.h"

namespace recoveryctx {

struct PanicInfo {
  std::exception_ptr panic_value;  // the recovered fault
  std::string stack;               // the call stack where it was raised, when known
};

using ObserveFunc = std::function<void(const PanicInfo&)>;

// `ctx` with `observer` added; observers run newest first.
core::Context WithObserving(const core::Context& ctx, ObserveFunc observer);

// Calls the context's observers with `info` in this thread; nothing when there are none.
void Notify(const core::Context& ctx, const PanicInfo& info);

}  // namespace recoveryctx
