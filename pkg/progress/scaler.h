// A scaler folds the progress of sub-steps into weighted shares of one overall progress.
#pragma once

#include <memory>

#include "pkg/progress/stream.h"

namespace progress {

class Scaler {
 public:
  virtual ~Scaler() = default;
  // Waits until every stream opened through Scale has been closed by its producer, then closes
  // the target stream.
  virtual void Close() = 0;
  // A sinker for a sub-step worth `factor` of the whole: each of its reports moves the overall
  // percentage by the change of the sub-step's percentage times `factor`. A sub-step whose
  // stream closes below 100 is completed to 100.
  virtual SinkerPtr Scale(float factor) = 0;
};

// Opens one stream of `target` for the overall progress, which starts at 0.
std::unique_ptr<Scaler> NewScaler(const Sinker& target);

}  // namespace progress
