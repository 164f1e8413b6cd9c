#include "pkg/progress/estimatedprogress/estimatedprogress.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <utility>

#include "pkg/ignoring/ignoring.h"
#include "pkg/jobutil/stack.h"
#include "pkg/progress/run.h"

namespace estimatedprogress {

PercentageFunc NewFunc(clocking::Duration estimate, clocking::Clock* clock) {
  if (estimate <= clocking::Duration::zero()) {
    throw std::invalid_argument("progress estimate must be positive");
  }
  const clocking::Time start = clock->Now();
  const double e = std::chrono::duration<double>(estimate).count();
  return [start, e, clock] {
    const double elapsed = std::chrono::duration<double>(clock->Now() - start).count();
    return static_cast<float>(1 - std::pow(0.1, elapsed / e)) * 100;
  };
}

jobutil::Job Emulate(progress::Stream& stream, PercentageFunc percentage, clocking::Clock* clock) {
  return [&stream, percentage = std::move(percentage), clock](const core::Context& ctx) {
    std::unique_ptr<clocking::Ticker> ticker = clock->NewTicker(std::chrono::seconds(1));
    while (!ticker->Next(ctx)) {
      // The estimate runs until its context ends, whether the stream takes its reports or not
      // (one whose consumer could not be started takes none): ending early would make the
      // stack cancel the step that the estimate stands beside.
      ignoring::Drop(stream.Send(ctx, progress::MakeReport(percentage())),
                     "progress is best effort; a stream that takes no report is sent the next");
    }
    ticker->Stop();
    return core::Error();
  };
}

core::Error RunEmulated(const core::Context& ctx, const progress::Sinker& sinker,
                        clocking::Duration estimate, jobutil::Job job, clocking::Clock* clock) {
  return progress::Run(ctx, sinker, [&](const core::Context& c, progress::Stream& stream) {
    return jobutil::Stack({Emulate(stream, NewFunc(estimate, clock), clock), job}).Run(c);
  });
}

}  // namespace estimatedprogress
