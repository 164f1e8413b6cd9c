#include "pkg/context/cancelctx/cancelctx.h"

#include <memory>
#include <mutex>
#include <utility>

#include "pkg/core/stack.h"

namespace cancelctx {
namespace {

// Unlike a WithCancelCause context, whose error stays the standard cancellation and whose cause
// is read apart, this context reports the first recorded error (a reason, or the parent's error)
// as its error. Its cause is the reason, or the parent's cause when the parent ended first (so a
// shutdown cause stays readable below it). Descendants inherit both.
//
// Lifetimes: `parent_` is a plain-cancel child of the caller's context; the registration on its
// done signal holds only a weak reference to this node, the cancel operations a strong one.
class Node final : public core::ContextNode, public std::enable_shared_from_this<Node> {
 public:
  explicit Node(core::WithCancelResult parent)
      : parent_(std::move(parent.ctx)), cancel_parent_(std::move(parent.cancel)) {}

  const core::Signal& Done() const override { return done_; }
  core::Error Err() const override {
    std::lock_guard lock(mu_);
    return err_;
  }
  core::Error Cause() const override {
    std::lock_guard lock(mu_);
    return cause_;
  }
  std::optional<core::TimePoint> Deadline() const override { return parent_.Deadline(); }
  const void* Lookup(const void* key) const override { return parent_.LookupRaw(key); }

  // Records the parent's error when the parent ends; call once, right after creation.
  void Watch() {
    std::weak_ptr<Node> weak = weak_from_this();
    core::Signal::Registration reg = parent_.Done().OnFire([weak] {
      if (auto self = weak.lock()) self->Record(self->parent_.Err(), self->parent_.Cause());
    });
    std::lock_guard lock(mu_);
    if (!err_) watch_ = std::move(reg);
  }

  // The first recorded error wins; recording it fires the done signal.
  void Record(core::Error err, core::Error cause) {
    core::Signal::Registration reg;
    {
      std::lock_guard lock(mu_);
      if (err_) return;
      err_ = std::move(err);
      cause_ = std::move(cause);
      reg = std::move(watch_);
    }
    done_.Fire();
  }

  void CancelParent() const { cancel_parent_(); }

 private:
  core::Context parent_;
  core::CancelFunc cancel_parent_;
  core::Signal done_;
  mutable std::mutex mu_;
  core::Error err_;
  core::Error cause_;
  core::Signal::Registration watch_;
};

}  // namespace

Result New(const core::Context& parent) {
  auto node = std::make_shared<Node>(core::WithCancel(parent));
  node->Watch();
  return {core::Context(node), [node] { node->CancelParent(); },
          [node](core::Error reason) {
            if (!reason) throw core::Fault("reason must not be nil");
            node->Record(reason, reason);
            node->CancelParent();
          }};
}

}  // namespace cancelctx
