/*
 * Feed gathers bytes into pending_ until a batch of kBatch bytes is full. Flush then hands the
 * batch to a queue of at most kDepth, which the worker thread in Run folds into crc_ in order. Sum
 * flushes the remainder and waits until the queue is empty and the worker is idle. When no worker
 * thread could be started, Flush computes the CRC on the caller's thread instead.
 */
#include "connector/pkg/zipopen/crc_pipe.h"

#include <zlib.h>

#include <utility>

#include "pkg/syncx/thread.h"

namespace zipopen {

CrcPipe::CrcPipe() {
  pending_.reserve(kBatch);
  auto worker = syncx::StartThread([this] { Run(); });
  // Out of threads, the sum is computed as the bytes are fed, on the feeder's thread.
  if (worker.ok()) worker_ = std::move(*worker);
}

CrcPipe::~CrcPipe() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void CrcPipe::Feed(const char* data, size_t n) {
  // Only the feeding thread touches pending_, so it needs no lock.
  pending_.append(data, n);
  if (pending_.size() >= kBatch) Flush();
}

void CrcPipe::Flush() {
  if (pending_.empty()) return;
  if (!worker_.joinable()) {
    crc_ = static_cast<uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(pending_.data()),
                                       static_cast<uInt>(pending_.size())));
    pending_.clear();
    return;
  }
  std::unique_lock l(mu_);
  // Blocks the feeder while kDepth batches wait, which bounds the memory held to about kDepth
  // queued batches, plus one being hashed, plus pending_.
  cv_.wait(l, [&] { return queue_.size() < kDepth; });
  queue_.push_back(std::exchange(pending_, std::string()));
  cv_.notify_all();
  l.unlock();
  pending_.reserve(kBatch);
}

uint32_t CrcPipe::Sum() {
  Flush();
  std::unique_lock l(mu_);
  // busy_ covers a batch already popped but not yet folded into crc_.
  cv_.wait(l, [&] { return queue_.empty() && !busy_; });
  return crc_;
}

void CrcPipe::Run() {
  std::unique_lock l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
    // After stop_ is set, queued batches are still folded before the thread exits.
    if (queue_.empty()) return;  // stopped, nothing left
    std::string batch = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    cv_.notify_all();
    // The CRC is computed outside the lock so Flush can queue the next batch meanwhile. Batches
    // are handled one at a time in order, so the result is the CRC of the whole stream.
    uint32_t crc = crc_;
    l.unlock();
    crc = static_cast<uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef*>(batch.data()), static_cast<uInt>(batch.size())));
    l.lock();
    crc_ = crc;
    busy_ = false;
    cv_.notify_all();
  }
}

}  // namespace zipopen
