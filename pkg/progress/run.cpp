#include "pkg/progress/run.h"

#include <exception>

#include "pkg/recovery/recovery.h"

namespace progress {

core::Error Run(const core::Context& ctx, const Sinker& sinker, const Step& step) {
  StreamPtr stream = sinker.Sink();
  core::Error result;
  try {
    result = step(ctx, *stream);
  } catch (...) {
    (void)stream->Send(MakeReport(100, PanicError(recovery::Text(std::current_exception()))));
    stream->Close();
    throw;
  }
  if (result) (void)stream->Send(MakeReport(100, result));
  stream->Close();
  return result;
}

}  // namespace progress
