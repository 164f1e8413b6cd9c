// Counts the log records that never reached the output: the queue was full, or the output was
// gone or took nothing for too long. One per run of the logger, shared by the asynchronous
// writer and the sink, and carried in the context so that the log statistics can report it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "pkg/core/context.h"

namespace logx {

class DropCount {
 public:
  void Add(std::uint64_t n) { n_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Get() const { return n_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> n_{0};
};

// `ctx` carrying `count`.
core::Context WithDropCount(const core::Context& ctx, std::shared_ptr<DropCount> count);

// The records dropped so far by the logging that `ctx` carries; 0 when it carries no count.
std::uint64_t DroppedRecords(const core::Context& ctx);

}  // namespace logx
