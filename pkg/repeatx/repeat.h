// The retry facility: operations chained into passes that repeat until one of them stops the
// repetition.
//
// An operation receives the result of the step before it (none on the very first step) and
// returns one of: none; a temporary hint (Temporary(cause): go on with another pass); a stop
// hint (Stop(cause): end the repetition with `cause`, none meaning success); any other error
// (end the repetition with it). Within a pass each operation gets the result of the one before;
// a pass that ends with none or a temporary hint is followed by another, whose first operation
// gets that result.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "pkg/core/error.h"

namespace repeatx {

using Operation = std::function<core::Error(const core::Error&)>;
// Applied by a repeater to every operation of every chain it runs.
using OperationWrapper = std::function<Operation(Operation)>;

// A temporary hint over `cause` (which must be set): asks for another pass.
core::Error Temporary(core::Error cause);
// A stop hint: ends the repetition with `cause` (none: success).
core::Error Stop(core::Error cause);
bool IsTemporary(const core::Error& err);
bool IsStop(const core::Error& err);
// The cause of a hint; the error itself for anything else.
core::Error Cause(const core::Error& err);
// A stop hint made from `err`: with the cause of `err` when it is a hint, else with `err`.
core::Error StopFrom(const core::Error& err);

class Repeater {
 public:
  Repeater() = default;
  explicit Repeater(OperationWrapper wrapper) : wrapper_(std::move(wrapper)) {}
  // Runs the chain in passes until an operation stops it; the stop hint's cause or the plain
  // error that ended it.
  core::Error Repeat(const std::vector<Operation>& ops) const;

 private:
  OperationWrapper wrapper_;
};

// Ends the repetition with success when it receives none; passes anything else on.
Operation StopOnSuccess();
// Ends the repetition after `n` passes, with the cause of the error it receives.
Operation LimitMaxTries(int n);
// Turns a plain error into a temporary hint (so that it is retried); passes hints and none on.
Operation MarkTemporary();

}  // namespace repeatx
