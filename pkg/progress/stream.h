// Report streams. A producer asks a sinker for a stream, sends reports into it one after
// another and closes it when its step is over. Every stream has no room: a send waits until
// the stream's consumer has taken the report, so reports keep their order.
#pragma once

#include <functional>
#include <memory>

#include "pkg/chanx/chan.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/progress/report.h"

namespace progress {

using ReportQueue = chanx::Chan<ReportPtr>;

// The sending end of one stream. Close (or the destructor) ends the stream; what it waits for
// is the kind's: the stream of Start waits until its consumer has finished.
class Stream {
 public:
  // A stream whose consumer runs `consume` in a worker of its own; `consume` takes reports
  // from the queue until it is closed. When the system refuses the worker (a process at its
  // thread limit), the stream takes no report (Send fails with chanx::kClosed) and `consume`
  // runs at Close, on the closer's thread, over the closed queue: progress is best effort, but
  // what the consumer does at the end of its stream is still done.
  static std::unique_ptr<Stream> Start(std::function<void(ReportQueue&)> consume);

  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  virtual ~Stream() = default;

  // Hands the report on; the context's error when it cannot be handed on before the context
  // ends; chanx::kClosed after Close.
  virtual core::Error Send(const core::Context& ctx, ReportPtr report) = 0;
  core::Error Send(ReportPtr report) {
    return Send(core::Context::Background(), std::move(report));
  }

  // Ends the stream. Closing again does nothing.
  virtual void Close() = 0;

 protected:
  Stream() = default;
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
