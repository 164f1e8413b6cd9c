// progressReader: a reader that reports how much of an upload's data was read, in whole
// percentage points. The point last reported is shared by every attempt of one upload, so a
// retry that reads the data again from its start reports nothing until it passes it: the
// progress never goes back.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "connector/pkg/va/vaimg/dynamic_progress_sinker.h"
#include "pkg/http/httpc/body.h"

namespace vaimg {

// The percentage last reported for one upload, shared by its attempts.
struct progressMark {
  std::atomic<float> last_pct{0};
};

class progressReader final : public httpc::Body {
 public:
  progressReader(httpc::BodyPtr r, int64_t total, dynamicProgressSinker* sink,
                 std::shared_ptr<progressMark> mark)
      : r_(std::move(r)), total_(total), sink_(sink), mark_(std::move(mark)) {}

  // After each read of n bytes: when total > 0 and read * 100 / total (single precision) is
  // 1.0 or more above the last reported percentage, reports it.
  core::Result<size_t> Read(char* buf, size_t n) override;
  core::Error Close() override { return r_->Close(); }

  int64_t read() const { return read_; }

 private:
  httpc::BodyPtr r_;
  int64_t total_;
  int64_t read_ = 0;
  dynamicProgressSinker* sink_;
  std::shared_ptr<progressMark> mark_;
};

}  // namespace vaimg
