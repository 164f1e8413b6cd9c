// A small signal library: bind handlers to signals, count each signal, and dispatch in one
// thread until a context ends.
//
// The process blocks the handled signals in every thread (BlockSignals, first thing in main,
// before any thread starts); the trap then reads them synchronously, so no code runs in an
// asynchronous signal handler and no thread is interrupted.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/core/context.h"

namespace trap {

// The cause with which a signal cancels the application: "shutdown requested". The cancelled
// contexts report the standard cancellation as their error and this as their Cause(). Compared
// by identity (core::Is).
extern const core::Error kShutdownRequested;

// Called with (count, signal): count is 0 for the first delivery of that signal since the trap
// was set, 1 for the second, and so on; each signal has its own count.
using HandleFunc = std::function<void(int count, int signal)>;

// A binding: returns the signals and their handler.
using BoundHandleFunc = std::function<std::pair<std::vector<int>, HandleFunc>()>;

BoundHandleFunc Bind(int signal, HandleFunc handler);

// A subscription of a signal queue to a set of signals; destroying it ends the subscription.
class SignalQueue {
 public:
  virtual ~SignalQueue() = default;
  // The next signal, or nullopt once `ctx` has ended.
  virtual std::optional<int> Next(const core::Context& ctx) = 0;
};

// The platform operation that subscribes a queue to signals.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual std::unique_ptr<SignalQueue> Subscribe(const std::vector<int>& signals) = 0;
};

// The operating system's delivery: a signalfd over the (blocked) signals. At most one pending
// delivery per signal: a rapid burst may count as fewer signals.
std::shared_ptr<Platform> OSPlatform();

class Trap {
 public:
  explicit Trap(std::shared_ptr<Platform> platform = OSPlatform())
      : platform_(std::move(platform)) {}

  // Installs the bindings and dispatches signals until `ctx` ends; then ends the subscription.
  // Handlers run in the calling thread, in binding order.
  void Set(const core::Context& ctx, const std::vector<BoundHandleFunc>& bindings) const;

 private:
  std::shared_ptr<Platform> platform_;
};

// The dispatch loop of Set: logs under the context logger's child "trap" ("set", "caught
// signal" with "signal" and "counter", "removed", all at debug level).
void SetInternal(const core::Context& ctx, SignalQueue& queue,
                 const std::function<void(int count, int signal)>& dispatch);

// Blocks `signals` in the calling thread; threads started afterwards inherit the mask. Call it
// in main before any thread starts. Returns false when the mask could not be changed.
bool BlockSignals(const std::vector<int>& signals);

// The text form of a signal: "interrupt" for SIGINT, "terminated" for SIGTERM, ...
std::string SignalName(int signal);

}  // namespace trap
