#include "connector/internal/logx/async_writer.h"

#include <chrono>

namespace logx {

AsyncWriter::AsyncWriter(std::shared_ptr<logcore::Sink> sink, size_t capacity,
                         std::shared_ptr<DropCount> drops, Coalescing coalescing)
    : sink_(std::move(sink)),
      capacity_(capacity == 0 ? 1 : capacity),
      coalescing_(coalescing),
      drops_(drops ? std::move(drops) : std::make_shared<DropCount>()) {
  if (coalescing_.batch == 0) coalescing_.batch = 1;
  if (coalescing_.clock == nullptr) coalescing_.clock = clocking::Real();
  thread_ = std::thread([this] { Loop(); });
}

AsyncWriter::~AsyncWriter() { Close(); }

void AsyncWriter::Write(logcore::Record record) {
  {
    std::unique_lock lock(shared_->mu);
    if (!closing_) {
      if (queue_.size() >= capacity_) {
        drops_->Add(1);
        return;
      }
      const bool urgent = record.level >= logcore::Level::kError;
      queue_.push_back(std::move(record));
      ++enqueued_;
      if (urgent) urgent_ = true;
      // A collecting writer is woken only to cut its window short.
      const bool wake = !collecting_ || WindowCut();
      lock.unlock();
      if (wake) shared_->wake.notify_one();
      return;
    }
  }
  std::lock_guard sl(sink_mu_);
  sink_->Write(std::move(record));
  sink_->Flush();
}

void AsyncWriter::Flush() {
  std::unique_lock lock(shared_->mu);
  if (closed_) return;
  std::uint64_t target = enqueued_;
  if (written_ >= target) return;
  // Records already taken by the writer are on their way; only a queue waits for a window.
  if (!queue_.empty()) {
    urgent_ = true;
    shared_->wake.notify_one();
  }
  drained_.wait_for(lock, std::chrono::seconds(2), [&] { return written_ >= target || closed_; });
}

void AsyncWriter::Close(std::chrono::milliseconds bound) {
  std::call_once(close_once_, [this, bound] {
    std::unique_lock lock(shared_->mu);
    closing_ = true;
    shared_->wake.notify_one();
    if (!drained_.wait_for(lock, bound, [&] { return finished_; })) {
      abandon_ = true;
      drops_->Add(queue_.size());
      queue_.clear();
    }
    lock.unlock();
    thread_.join();
    lock.lock();
    closed_ = true;
    drained_.notify_all();
  });
}

bool AsyncWriter::WindowCut() const {
  return urgent_ || closing_ || queue_.size() >= coalescing_.batch;
}

void AsyncWriter::Collect(std::unique_lock<std::mutex>& lock,
                          std::unique_ptr<clocking::Timer>& timer) {
  if (coalescing_.window <= clocking::Duration::zero() || WindowCut()) return;
  collecting_ = true;
  if (coalescing_.clock == clocking::Real()) {
    // The same wait as through a timer of the real clock, without waking its thread twice.
    shared_->wake.wait_for(lock, coalescing_.window, [&] { return WindowCut(); });
    collecting_ = false;
    return;
  }
  shared_->window_over = false;
  // The timer is armed without the lock: its callback takes it, and a fake clock may run it in
  // the thread that moves time.
  lock.unlock();
  if (!timer) {
    timer = coalescing_.clock->AfterFunc(coalescing_.window, [shared = shared_] {
      {
        std::lock_guard l(shared->mu);
        shared->window_over = true;
      }
      shared->wake.notify_one();
    });
  } else {
    timer->Reset(coalescing_.window);
  }
  lock.lock();
  shared_->wake.wait(lock, [&] { return shared_->window_over || WindowCut(); });
  collecting_ = false;
  if (!shared_->window_over) {
    lock.unlock();
    timer->Stop();
    lock.lock();
  }
}

void AsyncWriter::WriteQueued(std::unique_lock<std::mutex>& lock,
                              std::deque<logcore::Record>& batch) {
  batch.swap(queue_);
  urgent_ = false;
  lock.unlock();
  {
    std::lock_guard sl(sink_mu_);
    for (auto& r : batch) {
      if (abandon_) {
        drops_->Add(1);
        continue;
      }
      sink_->Write(std::move(r));
    }
    if (!abandon_) sink_->Flush();
  }
  size_t n = batch.size();
  batch.clear();
  lock.lock();
  written_ += n;
  drained_.notify_all();
}

void AsyncWriter::Loop() {
  std::deque<logcore::Record> batch;
  std::unique_ptr<clocking::Timer> timer;
  std::unique_lock lock(shared_->mu);
  for (;;) {
    // Idle: the first record wakes the writer.
    shared_->wake.wait(lock, [&] { return !queue_.empty() || closing_; });
    if (queue_.empty()) break;
    // Busy: one window after another for as long as records keep coming, so that the loggers
    // need not wake the writer; a window that brings nothing makes it idle again.
    for (;;) {
      Collect(lock, timer);
      if (queue_.empty()) break;
      WriteQueued(lock, batch);
    }
  }
  finished_ = true;
  drained_.notify_all();
  lock.unlock();
  timer.reset();
}

}  // namespace logx
