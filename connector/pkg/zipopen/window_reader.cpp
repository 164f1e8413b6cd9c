/*
 * A worker thread started in the constructor reads the body into chunks and queues them under mu_;
 * Next takes them in order, and each side waits on cv_ while the queue is empty or holds kDepth
 * chunks. The destructor raises both stop flags, wakes the waits and joins the worker, which
 * closes the body.
 */
#include "connector/pkg/zipopen/window_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "pkg/ignoring/ignoring.h"
#include "pkg/syncx/thread.h"

namespace zipopen {

WindowReader::WindowReader(httpc::BodyPtr body, uint64_t length, std::string what)
    : body_(std::move(body)), length_(length), what_(std::move(what)) {
  // The thread starts only in the body, once every member it touches is built.
  auto worker = syncx::StartThread([this] { Run(); });
  if (worker.ok()) {
    worker_ = std::move(*worker);
    return;
  }
  // Out of threads: the read fails (and with it this upload), the process goes on.
  err_ = core::Wrap(worker.error(), fmt::format("read {}", what_));
  // With the error set and finished_ true, Next returns the error though no worker runs.
  finished_ = true;
  ignoring::Drop(body_->Close(), "nothing was read; closing only ends the transfer");
}

WindowReader::~WindowReader() {
  // The atomic is read between body reads without the lock; stop_, set under the lock, wakes a
  // worker waiting for room.
  stopping_ = true;  // seen between reads: an abandoned window is not read to its chunk's end
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void WindowReader::Run() {
  uint64_t done = 0;
  core::Error err;
  while (done < length_) {
    std::vector<char> chunk(static_cast<size_t>(std::min<uint64_t>(kChunk, length_ - done)));
    size_t got = 0;
    while (got < chunk.size() && !err && !stopping_) {
      auto n = body_->Read(chunk.data() + got, chunk.size() - got);
      if (!n.ok()) {
        err = core::Wrap(n.error(), fmt::format("read {}", what_));
      } else if (*n == 0) {
        // A 0 before length_ bytes means the answer was shorter than its window.
        err = core::New(fmt::format("read {}: the answer ended after {} of {} bytes", what_,
                                    done + got, length_));
      } else {
        got += *n;
      }
    }
    if (stopping_) break;
    std::unique_lock l(mu_);
    if (err) {
      err_ = err;
      break;
    }
    // At most kDepth (4) chunks of up to 1 MiB wait, which bounds memory ahead of the consumer.
    cv_.wait(l, [&] { return stop_ || chunks_.size() < kDepth; });
    if (stop_) break;
    chunks_.push_back(std::move(chunk));
    done += got;
    cv_.notify_all();
  }
  {
    std::lock_guard l(mu_);
    finished_ = true;
  }
  cv_.notify_all();
  // The window is read or abandoned: an unfinished answer is cut off here.
  ignoring::Drop(body_->Close(), "what was read is kept; closing only ends the transfer");
}

core::Result<std::vector<char>> WindowReader::Next() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !chunks_.empty() || err_ || finished_; });
  // Queued chunks come out before a stored error, so bytes read before a failure still reach the
  // consumer.
  if (chunks_.empty()) {
    return err_ ? err_ : core::New(fmt::format("read {}: nothing more to read", what_));
  }
  std::vector<char> c = std::move(chunks_.front());
  chunks_.pop_front();
  cv_.notify_all();
  return c;
}

}  // namespace zipopen
