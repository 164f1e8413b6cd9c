// dynamicProgressSinker: the broadcast of one upload's progress to the sinks of every caller
// that performs or joins it. A sink may be added at any time and gets every later report.
// Send never waits: each sink has a queue of its own, drained into its stream by a worker, and
// a full queue misses the report (the queue holds more than the hundred reports an upload
// sends, so only a stalled consumer misses any).
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/chanx/chan.h"
#include "pkg/progress/stream.h"

namespace vaimg {

class dynamicProgressSinker {
 public:
  static constexpr size_t kQueueCapacity = 128;

  dynamicProgressSinker() = default;
  dynamicProgressSinker(const dynamicProgressSinker&) = delete;
  dynamicProgressSinker& operator=(const dynamicProgressSinker&) = delete;
  ~dynamicProgressSinker();  // closes

  // Opens a stream of `sinker`; after Close it is closed at once.
  void Add(const progress::SinkerPtr& sinker);
  // Offers the report to every sink without waiting.
  void Send(progress::ReportPtr report);
  // Closes every sink's stream once its queued reports are delivered, and waits for that.
  void Close();

 private:
  struct Sink {
    std::shared_ptr<chanx::Chan<progress::ReportPtr>> queue;
    std::thread worker;
  };

  std::mutex mu_;
  std::vector<Sink> sinks_;
  bool done_ = false;
};

}  // namespace vaimg
