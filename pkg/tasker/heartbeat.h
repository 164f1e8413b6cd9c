// The statistics of a task's heartbeats, logged every third beat.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "pkg/core/error.h"

namespace tasker {

// One sample: a beat's duration (zero for a failed-beat sample) and its error.
struct Object {
  std::chrono::nanoseconds value{0};
  core::Error meta;
};

struct Bucket {
  std::optional<Object> min;
  std::optional<Object> max;
  // After each sample: (mean + value) / 2, from 0.
  std::chrono::nanoseconds mean{0};
  int64_t count = 0;

  void Add(const Object& o) {
    if (!min || o.value < min->value) min = o;
    if (!max || o.value > max->value) max = o;
    mean = (mean + o.value) / 2;
    ++count;
  }
};

}  // namespace tasker
