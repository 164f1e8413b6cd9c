// Rollback scopes: work that creates several resources one after another registers, right
// after each creation, the action that removes it again. When the work fails (an error or a
// fault), the scope runs the registered actions newest first, in a context that outlives the
// caller's and ends after a time-out of its own, and returns the work's failure unchanged.
// When the work succeeds the actions are dropped unrun.
//
//   auto run = rollback::Scope(cleanup_timeout, [&](const core::Context& ctx) -> core::Error {
//     auto project = kpx::CreateProject(ctx, hub, args);
//     if (!project.ok()) return project.error();
//     if (core::Error err = rollback::Register(ctx, [=](const core::Context& ctx) { ... }))
//       throw std::logic_error(err.text());
//     return ConfigureRest(ctx, *project);
//   });
//   core::Error err = run(ctx);
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "pkg/clocking/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace rollback {

using Body = std::function<core::Error(const core::Context&)>;
using Action = std::function<void(const core::Context&)>;

// "provided context is not associated with a rollback scope".
extern const core::Error kNoScope;

struct options {
  // Whether a failure (the work's, or the error of the caller's context once it ended) is
  // rolled back. Default: every failure.
  std::function<bool(const core::Error&)> should_rollback;
  // The clock that measures the rollback's time-out; nullptr: the real clock.
  clocking::Clock* clock = nullptr;
};

using Option = std::function<void(options&)>;

// Rolls back only the failures for which `pred` says yes.
Option WithShouldRollback(std::function<bool(const core::Error&)> pred);
// Measures the rollback's time-out on `clock` (tests use the fake clock).
Option WithClock(clocking::Clock* clock);

// The scope around `body`: the returned function runs the body once with the caller's
// context and rolls back as described above. A fault thrown by the body is logged ("panic
// recovered") and becomes the error "panic: <value>", which is rolled back like any failure.
// The undo actions run on the caller's thread with the cleanup context of the caller's context
// (or the caller's context itself when it carries none), limited to `cleanup_timeout`, with
// the logger named "rollback"; an action logs its own failure and the next one still runs.
std::function<core::Error(const core::Context&)> Scope(std::chrono::nanoseconds cleanup_timeout,
                                                       Body body, std::vector<Option> opts = {});

// Pushes `undo` onto the undo stack of the scope that `ctx` comes from. Without a scope it
// pushes nothing and returns kNoScope (a programming fault of the caller).
core::Error Register(const core::Context& ctx, Action undo);

}  // namespace rollback
