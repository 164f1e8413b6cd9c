#include "connector/pkg/va/vaimg/dynamic_progress_sinker.h"

#include <utility>

#include "pkg/ignoring/ignoring.h"
#include "pkg/syncx/thread.h"

namespace vaimg {

dynamicProgressSinker::~dynamicProgressSinker() { Close(); }

void dynamicProgressSinker::Add(const progress::SinkerPtr& sinker) {
  if (!sinker) return;
  std::shared_ptr<progress::Stream> stream = sinker->Sink();
  if (!stream) return;
  std::lock_guard l(mu_);
  if (done_) {
    stream->Close();
    return;
  }
  auto queue = std::make_shared<chanx::Chan<progress::ReportPtr>>(kQueueCapacity);
  // The worker owns the stream: it forwards the queue's reports and closes the stream when
  // the queue is closed and drained.
  auto worker = syncx::StartThread([queue, stream] {
    for (;;) {
      auto report = queue->Pop(core::Context::Background());
      if (!report.ok()) break;
      if (stream->Send(*report)) break;  // the consumer is gone: nothing more to deliver
    }
    stream->Close();
  });
  if (!worker.ok()) {
    // Out of threads: this sink's progress is dropped (progress is best effort); the upload
    // goes on.
    stream->Close();
    return;
  }
  sinks_.push_back(Sink{std::move(queue), std::move(*worker)});
}

void dynamicProgressSinker::Send(progress::ReportPtr report) {
  std::lock_guard l(mu_);
  for (Sink& s : sinks_) ignoring::Drop(s.queue->TryPush(report), "a full queue misses this one");
}

void dynamicProgressSinker::Close() {
  std::vector<Sink> sinks;
  {
    std::lock_guard l(mu_);
    done_ = true;
    sinks.swap(sinks_);
  }
  for (Sink& s : sinks) s.queue->Close();
  for (Sink& s : sinks) {
    if (s.worker.joinable()) s.worker.join();
  }
}

}  // namespace vaimg
