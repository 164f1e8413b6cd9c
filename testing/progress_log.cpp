/*
 * Records the percentage of each report from streams made by Sinker. Each stream drains its queue
 * until Pop fails, then sets closed_. mu_ guards both values for Pcts and Closed.
 */
#include "testing/progress_log.h"

namespace tmtest {

progress::SinkerPtr ProgressLog::Sinker() {
  return progress::MakeSinkFunc([this] {
    return progress::Stream::Start([this](progress::ReportQueue& q) {
      for (;;) {
        auto r = q.Pop(core::Context::Background());
        if (!r.ok()) break;
        std::lock_guard l(mu_);
        pcts_.push_back((*r)->Percentage());
      }
      std::lock_guard l(mu_);
      closed_ = true;
    });
  });
}

std::vector<float> ProgressLog::Pcts() {
  std::lock_guard l(mu_);
  return pcts_;
}

bool ProgressLog::Closed() {
  std::lock_guard l(mu_);
  return closed_;
}

}  // namespace tmtest
