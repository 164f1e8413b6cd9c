// Close functions and their joining: every job factory returns one that releases what it made.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "pkg/core/error.h"

namespace iox {

// A close function: no arguments, returns an error or none. An empty one does nothing.
class CloseFunc {
 public:
  CloseFunc() = default;
  template <class F, class = std::enable_if_t<std::is_invocable_r_v<core::Error, F&>>>
  CloseFunc(F f) : fn_(std::move(f)) {}  // NOLINT: implicit, like a function value

  // Calls the function and returns its error.
  core::Error Close() const { return fn_ ? fn_() : core::Error(); }
  core::Error operator()() const { return Close(); }
  // Calls the function and discards its error.
  void Cleanup() const { (void)Close(); }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  std::function<core::Error()> fn_;
};

// A cleanup: no arguments, returns nothing.
class CleanupFunc {
 public:
  CleanupFunc() = default;
  template <class F, class = std::enable_if_t<std::is_invocable_v<F&>>>
  CleanupFunc(F f) : fn_(std::move(f)) {}  // NOLINT: implicit, like a function value

  // Runs the cleanup and returns none, so a cleanup serves where a close function is expected.
  core::Error Close() const {
    if (fn_) fn_();
    return {};
  }
  void operator()() const { (void)Close(); }
  CloseFunc AsCloseFunc() const {
    return [fn = fn_]() -> core::Error {
      if (fn) fn();
      return {};
    };
  }

 private:
  std::function<void()> fn_;
};

// The close function that does nothing.
core::Error NopeClose();

// One close function that runs all of `fns` in order, every one even after a failure, and
// returns the first error.
CloseFunc JoinClose(std::vector<CloseFunc> fns);

// Close functions joined in creation order. Filled and closed by one thread.
class CloseJoiner : public std::enable_shared_from_this<CloseJoiner> {
 public:
  void Join(std::initializer_list<CloseFunc> fns);
  void Join(CloseFunc fn) { Join({std::move(fn)}); }
  // Runs every joined function in join order and returns the first error. The list is kept:
  // closing again runs them all again.
  core::Error Close() const;
  // Runs every joined function, the last joined first, and returns the first error: what was
  // created last, and may use what came before it, is released first.
  core::Error CloseLatestFirst() const;
  // Close as a close function; it keeps the joiner alive.
  CloseFunc AsCloseFunc() const;

 private:
  std::vector<CloseFunc> fns_;
};

std::shared_ptr<CloseJoiner> NewCloseJoiner();

}  // namespace iox
