#include "pkg/progress/stream.h"

#include <utility>

namespace progress {

std::unique_ptr<Stream> Stream::Start(std::function<void(ReportQueue&)> consume) {
  std::unique_ptr<Stream> s(new Stream());
  s->queue_ = std::make_shared<ReportQueue>(0);
  s->worker_ = std::thread([queue = s->queue_, consume = std::move(consume)] { consume(*queue); });
  return s;
}

Stream::~Stream() { Close(); }

core::Error Stream::Send(const core::Context& ctx, ReportPtr report) {
  return queue_->Push(ctx, std::move(report));
}

void Stream::Close() {
  queue_->Close();
  if (worker_.joinable()) worker_.join();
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
