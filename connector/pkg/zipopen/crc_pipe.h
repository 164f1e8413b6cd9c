// CrcPipe: the CRC-32 of a byte stream, computed on a worker thread of its own so that the
// checksum of a long entry overlaps with what the reader does with the bytes. Feed copies the
// bytes; Sum waits until every byte fed is counted.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace zipopen {

class CrcPipe {
 public:
  CrcPipe();
  ~CrcPipe();
  CrcPipe(const CrcPipe&) = delete;
  CrcPipe& operator=(const CrcPipe&) = delete;

  void Feed(const char* data, size_t n);
  // The CRC-32 of everything fed so far.
  uint32_t Sum();

 private:
  static constexpr size_t kBatch = 1 << 20;
  static constexpr size_t kDepth = 4;

  void Flush();
  void Run();

  std::string pending_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool busy_ = false;
  bool stop_ = false;
  uint32_t crc_ = 0;
  std::thread worker_;
};

}  // namespace zipopen
