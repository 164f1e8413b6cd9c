/*
 * Runs a step over a fresh stream of the sinker, adds a final 100 report for a failure or a fault,
 * and closes the stream on every path.
 */
#include "pkg/progress/run.h"

#include <exception>

#include "pkg/ignoring/ignoring.h"
#include "pkg/recovery/recovery.h"

namespace progress {

core::Error Run(const core::Context& ctx, const Sinker& sinker, const Step& step) {
  StreamPtr stream = sinker.Sink();
  core::Error result;
  try {
    result = step(ctx, *stream);
  } catch (...) {
    ignoring::Drop(
        stream->Send(MakeReport(100, PanicError(recovery::Text(std::current_exception())))),
        "a closed stream takes no more reports; the panic goes on");
    // The stream is closed before the rethrow, so a fault leaves no open stream behind.
    stream->Close();
    throw;
  }
  if (result)
    ignoring::Drop(stream->Send(MakeReport(100, result)),
                   "a closed stream takes no more reports; the result is returned");
  stream->Close();
  return result;
}

}  // namespace progress
