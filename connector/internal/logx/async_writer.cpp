#include "connector/internal/logx/async_writer.h"

#include <chrono>

namespace logx {

AsyncWriter::AsyncWriter(std::shared_ptr<logcore::Sink> sink, size_t capacity,
                         std::shared_ptr<DropCount> drops)
    : sink_(std::move(sink)),
      capacity_(capacity == 0 ? 1 : capacity),
      drops_(drops ? std::move(drops) : std::make_shared<DropCount>()) {
  thread_ = std::thread([this] { Loop(); });
}

AsyncWriter::~AsyncWriter() { Close(); }

void AsyncWriter::Write(logcore::Record record) {
  {
    std::unique_lock lock(mu_);
    if (!closing_) {
      if (queue_.size() >= capacity_) {
        drops_->Add(1);
        return;
      }
      queue_.push_back(std::move(record));
      ++enqueued_;
      lock.unlock();
      wake_.notify_one();
      return;
    }
  }
  std::lock_guard sl(sink_mu_);
  sink_->Write(std::move(record));
  sink_->Flush();
}

void AsyncWriter::Flush() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  std::uint64_t target = enqueued_;
  drained_.wait_for(lock, std::chrono::seconds(2), [&] { return written_ >= target || closed_; });
}

void AsyncWriter::Close(std::chrono::milliseconds bound) {
  std::call_once(close_once_, [this, bound] {
    std::unique_lock lock(mu_);
    closing_ = true;
    wake_.notify_one();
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

void AsyncWriter::Loop() {
  std::deque<logcore::Record> batch;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return !queue_.empty() || closing_; });
    if (queue_.empty() && closing_) break;
    batch.swap(queue_);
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
  finished_ = true;
  drained_.notify_all();
}

}  // namespace logx
