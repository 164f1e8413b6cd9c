// ProgressLog: a progress receiver for tests that keeps the percentage of every report and
// notes when its stream was closed.
//
//   tmtest::ProgressLog log;
//   RunWith(log.Sinker());
//   EXPECT_TRUE(tmtest::Eventually([&] { return log.Closed(); }, 5s));
//   EXPECT_EQ(log.Pcts().back(), 100.0f);
#pragma once

#include <mutex>
#include <vector>

#include "pkg/progress/stream.h"

namespace tmtest {

class ProgressLog {
 public:
  // A sinker whose streams feed this log; it must outlive them.
  progress::SinkerPtr Sinker();
  std::vector<float> Pcts();
  bool Closed();

 private:
  std::mutex mu_;
  std::vector<float> pcts_;
  bool closed_ = false;
};

}  // namespace tmtest
