/*
 * Maps an operation's error to what is reported for a task: the result code, chosen by sentinel
 * errors tested with core::Is, and the error record. WrapWith joins a sentinel with another error
 * so both stay matchable, and NewResultError turns a domain record into an error, carrying a
 * cause's chain when one is given.
 */
#include "pkg/tasker/result.h"

#include "pkg/model/errorm/interface.h"

namespace tasker {

const core::Error kTaskCancellationRequested = core::New("task cancellation requested");
const core::Error kTaskCompletedAbandoned = core::New("task completed abandoned");
const core::Error kHeartbeatsFailed = core::New("heartbeats failed");

namespace {

class TwoCauses final : public core::ErrorNode {
 public:
  TwoCauses(core::Error sentinel, core::Error err)
      : sentinel_(std::move(sentinel)), err_(std::move(err)) {}
  // The text joins both; Joined lists both errors so core::Is matches either of them.
  std::string Text() const override { return sentinel_.text() + ": " + err_.text(); }
  std::vector<core::Error> Joined() const override { return {sentinel_, err_}; }

 private:
  core::Error sentinel_;
  core::Error err_;
};

}  // namespace

core::Error WrapWith(const core::Error& sentinel, const core::Error& err) {
  // Without an error the sentinel itself is returned, not a wrapper.
  if (!err) return sentinel;
  return core::Make<TwoCauses>(sentinel, err);
}

errorm::ErrorPtr ErrorInfo(const core::Error& err) {
  if (!err) return nullptr;
  // A domain record found in the chain is returned as it is, untouched.
  if (errorm::ErrorPtr rec = errorm::Get(err)) return rec;
  auto rec = std::make_shared<errorm::Error>();
  rec->domain = "General";
  rec->code = "UnknownError";
  rec->message = err.text();
  return rec;
}

bool IsTaskCanceledError(const core::Error& err) {
  return core::Is(err, kTaskCancellationRequested);
}

core::Error NewResultError(const errorm::ErrorPtr& rec, const core::Error& cause) {
  if (!cause) return errorm::Error::Interface(rec);
  // The record is cloned so that adding the cause's chain leaves the caller's shared record
  // unchanged.
  errorm::ErrorPtr copy = rec->Clone();
  copy->WithCausesFrom(cause);
  return errorm::Error::Wrap(copy, cause);
}

ExecutionOutcome ExecutionResult(const core::Error& err) {
  if (!err) return {kResultOK, nullptr};
  // Cancellation is tested first, so an error that wraps both sentinels reports "cancelled".
  if (IsTaskCanceledError(err)) return {kResultCancelled, nullptr};
  if (core::Is(err, kTaskCompletedAbandoned)) return {kResultAbandoned, nullptr};
  return {kResultError, ErrorInfo(err)};
}

}  // namespace tasker
