#include "pkg/progress/stream.h"

#include <thread>
#include <utility>

#include "pkg/syncx/thread.h"

namespace progress {

namespace {

// A queue with no room and the worker that consumes it: a send waits until the worker has
// taken the report, and Close waits until the worker has finished.
class WorkerStream final : public Stream {
 public:
  explicit WorkerStream(std::function<void(ReportQueue&)> consume)
      : queue_(std::make_shared<ReportQueue>(0)) {
    auto started = syncx::StartThread([queue = queue_, consume] { consume(*queue); });
    if (started.ok()) {
      worker_ = std::move(*started);
    } else {
      queue_->Close();
      pending_ = std::move(consume);
    }
  }
  ~WorkerStream() override { Close(); }

  core::Error Send(const core::Context& ctx, ReportPtr report) override {
    return queue_->Push(ctx, std::move(report));
  }

  void Close() override {
    queue_->Close();
    if (worker_.joinable()) worker_.join();
    if (pending_) std::exchange(pending_, nullptr)(*queue_);
  }

 private:
  std::shared_ptr<ReportQueue> queue_;
  std::thread worker_;
  // The consumer whose worker could not be started: run at Close.
  std::function<void(ReportQueue&)> pending_;
};

}  // namespace

std::unique_ptr<Stream> Stream::Start(std::function<void(ReportQueue&)> consume) {
  return std::make_unique<WorkerStream>(std::move(consume));
}

SinkerPtr Discarder() {
  return MakeSinkFunc([] {
    return Stream::Start([](ReportQueue& in) {
      while (in.Pop(core::Context::Background()).ok()) {
      }
    });
  });
}

}  // namespace progress
