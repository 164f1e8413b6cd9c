// WindowReader: reads one ranged answer's body on a worker thread of its own, in chunks of up
// to 1 MiB and at most kDepth chunks ahead of the consumer, so that fetching (and decrypting)
// the archive overlaps with what the consumer does with the bytes (decompressing, uploading).
// Destroying the reader stops the worker, which closes the body, and joins it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/core/result.h"
#include "pkg/http/httpc/body.h"

namespace zipopen {

class WindowReader {
 public:
  static constexpr size_t kChunk = 1 << 20;
  static constexpr size_t kDepth = 4;

  // Reads `length` bytes of `body`; `what` names the source in errors.
  WindowReader(httpc::BodyPtr body, uint64_t length, std::string what);
  ~WindowReader();
  WindowReader(const WindowReader&) = delete;
  WindowReader& operator=(const WindowReader&) = delete;

  // The next chunk, in order (never empty); an error when the body failed or ended early.
  // Waits while the worker is behind.
  core::Result<std::vector<char>> Next();

 private:
  void Run();

  httpc::BodyPtr body_;
  const uint64_t length_;
  const std::string what_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<char>> chunks_;
  core::Error err_;
  bool stop_ = false;
  bool finished_ = false;
  std::atomic<bool> stopping_{false};
  std::thread worker_;
};

}  // namespace zipopen
