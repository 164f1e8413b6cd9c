/*
 * Passes each read through, adds its byte count, and reports when the percentage rises a full
 * point above the shared mark.
 */
#include "connector/pkg/va/vaimg/progress_reader.h"

#include "pkg/progress/report.h"

namespace vaimg {

core::Result<size_t> progressReader::Read(char* buf, size_t n) {
  auto got = r_->Read(buf, n);
  if (!got.ok() || *got == 0) return got;
  read_ += static_cast<int64_t>(*got);
  if (total_ > 0) {
    const float pct = static_cast<float>(read_) * 100.0f / static_cast<float>(total_);
    const float last = mark_->last_pct.load();
    // With total 200, one-byte reads give 0.5, which is skipped, then 1.0, which is reported and
    // becomes the new mark.
    if (pct - last >= 1.0f) {
      mark_->last_pct.store(pct);
      if (sink_) sink_->Send(progress::MakeReport(pct));
    }
  }
  return got;
}

}  // namespace vaimg
