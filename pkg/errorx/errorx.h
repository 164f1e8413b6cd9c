// Formatted errors that carry the call stack of their creation.
#pragma once

#include <fmt/core.h>

#include <string>

#include "pkg/core/error.h"
#include "pkg/core/stack.h"

namespace errorx {

// An error with `text` and the call stack of the caller's caller (at most 32 frames).
core::Error NewWithStack(std::string text);
// "text" over `cause`, as two links: an outer one with the stack, an inner one with the cause.
core::Error WrapWithStack(const core::Error& cause, std::string text);

// None for none; otherwise the same text over `err`, with the call stack of the caller.
core::Error WithStack(const core::Error& err);

// A new error whose text is the formatted message, with the call stack of its creation.
template <class... Args>
[[gnu::always_inline]] inline core::Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return NewWithStack(fmt::format(f, std::forward<Args>(args)...));
}

// None for none; otherwise "<message>: <cause text>" with the cause and the call stack.
template <class... Args>
[[gnu::always_inline]] inline core::Error Wrapf(const core::Error& err,
                                                fmt::format_string<Args...> f, Args&&... args) {
  if (!err) return {};
  return WrapWithStack(err, fmt::format(f, std::forward<Args>(args)...));
}

// None for none; otherwise "<message>: <cause text>" with the cause, without a stack.
template <class... Args>
core::Error WithMessagef(const core::Error& err, fmt::format_string<Args...> f, Args&&... args) {
  if (!err) return {};
  return core::Wrap(err, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace errorx
