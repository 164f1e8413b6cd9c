// Context: a copyable handle to an immutable node that carries a done signal, the error that
// ended it and the cause behind that error, an optional deadline and keyed values. Children are
// derived from parents; cancellation flows from parent to children through registered callbacks (no
// thread per context). A deadline is measured by a clock (clocking::WithDeadline), which ends the
// context through WithExpiry.
//
// API contract used by the whole project; the implementation lives in context.cpp/signal.cpp.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "pkg/core/error.h"
#include "pkg/core/signal.h"

namespace core {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

// "context canceled" and "context deadline exceeded".
extern const Error kCanceled;
extern const Error kDeadlineExceeded;

// A typed key compared by address: `static const core::ContextKey<Logger> kLoggerKey;`
template <class T>
struct ContextKey {};

class ContextNode;

class Context {
 public:
  // The background context: never ends, no deadline, no values.
  static Context Background();

  Context();  // same as Background()
  explicit Context(std::shared_ptr<const ContextNode> node);

  // Fires once, when the context ends. Background's never fires.
  const Signal& Done() const;
  // Empty while running; afterwards the error that ended the context: kCanceled or
  // kDeadlineExceeded (a cancelctx context, made for the purpose, reports its reason).
  Error Err() const;
  // Empty while running; afterwards why the context ended: the cause given to a
  // WithCancelCause cancel (inherited by descendants), otherwise the same as Err().
  Error Cause() const;
  std::optional<TimePoint> Deadline() const;

  // The innermost value stored under `key`, or nullptr. The pointer stays valid while
  // any copy of this context lives.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(LookupRaw(&key));
  }
  const void* LookupRaw(const void* key) const;

  const std::shared_ptr<const ContextNode>& node() const { return node_; }

 private:
  std::shared_ptr<const ContextNode> node_;
};

// What a context node provides; derivations (cancel, deadline, values, cancel causes, joined
// contexts) are nodes of their own.
class ContextNode {
 public:
  virtual ~ContextNode() = default;
  virtual const Signal& Done() const = 0;
  virtual Error Err() const = 0;
  virtual Error Cause() const = 0;
  virtual std::optional<TimePoint> Deadline() const = 0;
  virtual const void* Lookup(const void* key) const = 0;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error)>;

struct WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};

// A child that ends when the parent ends (with the parent's error and cause) or when `cancel`
// runs (with kCanceled). Calling cancel again does nothing.
WithCancelResult WithCancel(const Context& parent);

// A child whose Deadline() is `deadline` and that also ends, with kDeadlineExceeded, when
// `expire` runs: the clock that measures the deadline runs it when the time comes, and hands the
// timer that does so to `keep`, which holds it until the context ends and then drops it. Both
// hold the context weakly: they do not keep a context alive that nobody else holds.
struct WithExpiryResult {
  Context ctx;
  CancelFunc cancel;
  CancelFunc expire;
  std::function<void(std::shared_ptr<void>)> keep;
};
WithExpiryResult WithExpiry(const Context& parent, TimePoint deadline);

// A child that ends when the parent ends or when cancel(cause) runs. Cancelled so, its Err() is
// kCanceled and its Cause() is `cause` (kCanceled for an empty cause); only the first
// cancellation counts.
struct WithCancelCauseResult {
  Context ctx;
  CancelCauseFunc cancel;
};
WithCancelCauseResult WithCancelCause(const Context& parent);

// A child holding `value` under `key`.
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value);

Context WithValueRaw(const Context& parent, const void* key, std::shared_ptr<const void> value);

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return WithValueRaw(parent, &key, std::make_shared<const T>(std::move(value)));
}

}  // namespace core
