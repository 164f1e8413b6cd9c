// Puts a queue in front of a sink: Write only enqueues (it never waits for the sink), and one
// writer thread drains the queue into the sink, flushing the sink whenever the queue runs empty.
// When the queue is full, new records are dropped and counted. Close writes out every queued
// record, flushes the sink and joins the thread, within a bound: what is still queued when it
// has passed is dropped and counted, so a sink whose reader stalls cannot hold the process (the
// sink bounds each of its own writes). Records written after Close go straight to the sink
// under a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "connector/internal/logx/drop_count.h"
#include "pkg/logcore/record.h"

namespace logx {

class AsyncWriter final : public logcore::Sink {
 public:
  static constexpr size_t kDefaultCapacity = 64 * 1024;
  static constexpr std::chrono::milliseconds kCloseBound{3000};

  // `drops`: where dropped records are counted (nullptr: a count of its own).
  explicit AsyncWriter(std::shared_ptr<logcore::Sink> sink, size_t capacity = kDefaultCapacity,
                       std::shared_ptr<DropCount> drops = nullptr);
  ~AsyncWriter() override;
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;

  void Write(logcore::Record record) override;
  // Waits (at most 2 s) until every record queued before the call is written and flushed.
  void Flush() override;
  // Gives the queued records at most `bound` to reach the sink (plus the sink's own bound for a
  // write under way), then drops the rest.
  void Close(std::chrono::milliseconds bound = kCloseBound);

  std::uint64_t dropped() const { return drops_->Get(); }

 private:
  void Loop();

  std::shared_ptr<logcore::Sink> sink_;
  size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable wake_;     // the writer: records queued or closing
  std::condition_variable drained_;  // flushers: progress made
  std::deque<logcore::Record> queue_;
  std::uint64_t enqueued_ = 0;  // records accepted so far
  std::uint64_t written_ = 0;   // records written and flushed so far
  std::shared_ptr<DropCount> drops_;
  bool closing_ = false;
  bool finished_ = false;  // the writer thread has left its loop
  bool closed_ = false;
  std::atomic<bool> abandon_{false};  // Close's bound has passed: drop what is left
  std::mutex sink_mu_;                // guards the sink after Close
  std::once_flag close_once_;
  std::thread thread_;
};

}  // namespace logx
