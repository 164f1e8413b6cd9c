// An action stack: actions pushed with a bit mask and run newest first, for the rollback of
// partial work.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "pkg/core/context.h"

namespace actionstack {

using Action = std::function<void(const core::Context&)>;
using BitMask = std::uint64_t;

inline constexpr BitMask kAll = ~BitMask{0};

class Stack {
 public:
  void Push(BitMask mask, Action action);

  // Calls, newest first and in the caller's thread, every action pushed before this call
  // whose mask shares a bit with `mask`. The actions stay in the stack; an action may push
  // further actions, which this run does not call.
  void Run(const core::Context& ctx, BitMask mask) const;

 private:
  struct Item {
    Action action;
    BitMask mask;
  };

  mutable std::mutex mu_;
  std::vector<Item> items_;  // oldest first
};

}  // namespace actionstack
