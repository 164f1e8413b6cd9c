/*
 * Each stream of the result relays every report, from its own worker, to one stream of each given
 * sinker.
 */
#include "pkg/progress/tee.h"

#include "pkg/ignoring/ignoring.h"

namespace progress {

SinkerPtr Tee(SinkerPtr first, SinkerPtr second) {
  return MakeSinkFunc([first, second] {
    std::shared_ptr<Stream> a = first->Sink();
    std::shared_ptr<Stream> b = second->Sink();
    return Stream::Start([a, b](ReportQueue& in) {
      const core::Context background = core::Context::Background();
      for (;;) {
        core::Result<ReportPtr> r = in.Pop(background);
        if (!r.ok()) break;
        ignoring::Drop(a->Send(*r), "a closed output takes no more reports");
        ignoring::Drop(b->Send(*r), "a closed output takes no more reports");
      }
      // Also reached when the worker could not start, so both outputs still get closed.
      b->Close();
      a->Close();
    });
  });
}

}  // namespace progress
