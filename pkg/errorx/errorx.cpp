/*
 * Builds errors that carry the call stack of their creation along with their text and cause. Each
 * of the three builders captures at most 32 frames with Capture(1, ...) from an out-of-line
 * function, so the recorded stack begins past the builder's own frame.
 */
#include "pkg/errorx/errorx.h"

namespace errorx {
namespace {

constexpr int kMaxFrames = 32;

// Exposes its text, its cause through Unwrap and its stack through StackCarrier, the interface
// callers cast to in order to find a stack.
class StackNode final : public core::ErrorNode, public core::StackCarrier {
 public:
  StackNode(std::string text, core::Error cause, core::CallStack stack)
      : text_(std::move(text)), cause_(std::move(cause)), stack_(std::move(stack)) {}
  std::string Text() const override { return text_; }
  core::Error Unwrap() const override { return cause_; }
  const core::CallStack& Stack() const override { return stack_; }

 private:
  std::string text_;
  core::Error cause_;
  core::CallStack stack_;
};

}  // namespace

// Skip 1: the frame that called Errorf/Wrapf (which are always inlined into it).
__attribute__((noinline)) core::Error NewWithStack(std::string text) {
  return core::Make<StackNode>(std::move(text), core::Error(),
                               core::CallStack::Capture(1, kMaxFrames));
}

__attribute__((noinline)) core::Error WrapWithStack(const core::Error& cause, std::string text) {
  // Both links carry the full "text: cause" text; only the inner one holds the cause, and only the
  // outer one the stack.
  std::string full = text + ": " + cause.text();
  core::Error inner = core::WithCause(full, cause);
  return core::Make<StackNode>(std::move(full), std::move(inner),
                               core::CallStack::Capture(1, kMaxFrames));
}

__attribute__((noinline)) core::Error WithStack(const core::Error& err) {
  if (!err) return {};
  // Keeps the text of err and links err itself as the cause.
  return core::Make<StackNode>(err.text(), err, core::CallStack::Capture(1, kMaxFrames));
}

}  // namespace errorx
