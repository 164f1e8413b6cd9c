// Report streams. A producer asks a sinker for a stream, sends reports into it one after
// another and closes it when its step is over. Every stream has no room: a send waits until
// the stream's consumer has taken the report, so reports keep their order.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "pkg/chanx/chan.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/progress/report.h"

namespace progress {

using ReportQueue = chanx::Chan<ReportPtr>;

// The sending end of one stream. It owns the stream's consumer worker: Close (or the
// destructor) closes the queue and waits until the consumer has finished.
class Stream {
 public:
  // A stream whose consumer runs `consume` in a worker of its own; `consume` takes reports
  // from the queue until it is closed.
  static std::unique_ptr<Stream> Start(std::function<void(ReportQueue&)> consume);

  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  // Waits until the consumer has taken the report. The context's error when it ends first;
  // chanx::kClosed after Close.
  core::Error Send(const core::Context& ctx, ReportPtr report);
  core::Error Send(ReportPtr report) {
    return Send(core::Context::Background(), std::move(report));
  }

  // Ends the stream and waits until its consumer has finished. Closing again does nothing.
  void Close();

 private:
  Stream() = default;

  std::shared_ptr<ReportQueue> queue_;
  std::thread worker_;
};

using StreamPtr = std::unique_ptr<Stream>;

// Opens streams; every call opens a new, independent one.
class Sinker {
 public:
  virtual ~Sinker() = default;
  virtual StreamPtr Sink() const = 0;
};

using SinkerPtr = std::shared_ptr<const Sinker>;

// A sinker made of a function.
class SinkFunc final : public Sinker {
 public:
  explicit SinkFunc(std::function<StreamPtr()> fn) : fn_(std::move(fn)) {}
  StreamPtr Sink() const override { return fn_(); }

 private:
  std::function<StreamPtr()> fn_;
};

inline SinkerPtr MakeSinkFunc(std::function<StreamPtr()> fn) {
  return std::make_shared<const SinkFunc>(std::move(fn));
}

// A sinker whose streams are drained and dropped.
SinkerPtr Discarder();

}  // namespace progress
