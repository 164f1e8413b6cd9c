#include "pkg/progress/limited_sinker.h"

#include <condition_variable>
#include <mutex>

#include "pkg/ignoring/ignoring.h"
#include "pkg/syncx/thread.h"

namespace progress {

SinkerPtr LimitedSinker(SinkerPtr target) {
  return MakeSinkFunc([target] {
    std::shared_ptr<Stream> out = target->Sink();
    return Stream::Start([out](ReportQueue& in) {
      std::mutex mu;
      std::condition_variable cv;
      ReportPtr pending;
      bool closed = false;
      // Hands the pending report to the target, one at a time, as fast as the target takes
      // them; the writer's side below only ever waits for the lock.
      auto forwarder = syncx::StartThread([&] {
        for (;;) {
          ReportPtr next;
          {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return pending != nullptr || closed; });
            if (pending == nullptr) break;
            next = std::move(pending);
            pending = nullptr;
          }
          ignoring::Drop(out->Send(std::move(next)), "a closed output takes no more reports");
        }
        out->Close();
      });
      const core::Context background = core::Context::Background();
      if (!forwarder.ok()) {
        // At the process's thread limit: progress is best effort, so this stream's reports
        // are taken and dropped, never held.
        while (in.Pop(background).ok()) {
        }
        out->Close();
        return;
      }
      for (;;) {
        core::Result<ReportPtr> r = in.Pop(background);
        std::lock_guard lock(mu);
        if (!r.ok()) {
          closed = true;
          cv.notify_all();
          break;
        }
        pending = pending ? UpdateReport(*pending, **r) : std::move(*r);
        cv.notify_all();
      }
      forwarder->join();
    });
  });
}

}  // namespace progress
