// Puts a queue in front of a sink: Write only enqueues (it never waits for the sink), and one
// writer thread drains the queue into the sink, flushing the sink whenever the queue runs empty.
// When the queue is full, new records are dropped and counted. Close writes out every queued
// record, flushes the sink and joins the thread, within a bound: what is still queued when it
// has passed is dropped and counted, so a sink whose reader stalls cannot hold the process (the
// sink bounds each of its own writes). Records written after Close go straight to the sink
// under a lock.
//
// Waking the writer thread costs the logging thread more than queuing the record does, and a
// busy path logs several records in quick succession (a request and its answer). So the writer,
// once woken by a record, keeps collecting for a short window and writes what arrived in one
// go, then waits out the next window, and so on until a window brings nothing: records queued
// meanwhile wake nobody. A window ends early when a batch fills, an error-level record arrives,
// someone flushes, or the writer closes: what is queued is then written at once.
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
#include "pkg/clocking/clock.h"
#include "pkg/logcore/record.h"

namespace logx {

// How the writer gathers records before a write.
struct Coalescing {
  // How long the writer keeps collecting after the record that woke it; zero: no window, each
  // wake writes what is queued at once. A millisecond lets a busy client path (a request and
  // its answer every 100 us or so) wake the writer about once per ten requests, while a line
  // still reaches the output well within what a reader of the log can notice.
  clocking::Duration window = std::chrono::milliseconds(1);
  // Records queued that end the window early.
  size_t batch = 256;
  // The window's time source; nullptr: the real clock.
  clocking::Clock* clock = nullptr;
};

class AsyncWriter final : public logcore::Sink {
 public:
  static constexpr size_t kDefaultCapacity = 64 * 1024;
  static constexpr std::chrono::milliseconds kCloseBound{3000};

  // `drops`: where dropped records are counted (nullptr: a count of its own).
  explicit AsyncWriter(std::shared_ptr<logcore::Sink> sink, size_t capacity = kDefaultCapacity,
                       std::shared_ptr<DropCount> drops = nullptr, Coalescing coalescing = {});
  ~AsyncWriter() override;
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;

  void Write(logcore::Record record) override;
  // Waits (at most 2 s) until every record queued before the call is written and flushed; a
  // collecting window under way ends at once.
  void Flush() override;
  // Gives the queued records at most `bound` to reach the sink (plus the sink's own bound for a
  // write under way), then drops the rest.
  void Close(std::chrono::milliseconds bound = kCloseBound);

  std::uint64_t dropped() const { return drops_->Get(); }

 private:
  // The lock and the writer's wake-up, shared with the window's timer, whose callback may still
  // be running on the clock's thread after the writer has gone.
  struct Shared {
    std::mutex mu;
    std::condition_variable wake;  // the writer: records queued, window over, or closing
    bool window_over = false;
  };

  void Loop();
  // With the lock held: waits until the window ends (see Coalescing).
  void Collect(std::unique_lock<std::mutex>& lock, std::unique_ptr<clocking::Timer>& timer);
  bool WindowCut() const;  // under the lock
  // Writes and flushes what is queued, without the lock (held on entry and on return).
  void WriteQueued(std::unique_lock<std::mutex>& lock, std::deque<logcore::Record>& batch);

  std::shared_ptr<logcore::Sink> sink_;
  size_t capacity_;
  Coalescing coalescing_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::condition_variable drained_;  // flushers: progress made
  std::deque<logcore::Record> queue_;
  std::uint64_t enqueued_ = 0;  // records accepted so far
  std::uint64_t written_ = 0;   // records written and flushed so far
  std::shared_ptr<DropCount> drops_;
  bool collecting_ = false;  // the writer waits out a window: records queued need no wake-up
  bool urgent_ = false;      // what is queued is to be written at once
  bool closing_ = false;
  bool finished_ = false;  // the writer thread has left its loop
  bool closed_ = false;
  std::atomic<bool> abandon_{false};  // Close's bound has passed: drop what is left
  std::mutex sink_mu_;                // guards the sink after Close
  std::once_flag close_once_;
  std::thread thread_;
};

}  // namespace logx
