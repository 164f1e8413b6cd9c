#include "pkg/core/context.h"

#include <mutex>
#include <utility>

namespace core {

const Error kCanceled = New("context canceled");
const Error kDeadlineExceeded = New("context deadline exceeded");

namespace {

class BackgroundNode final : public ContextNode {
 public:
  const Signal& Done() const override { return never_; }
  Error Err() const override { return {}; }
  Error Cause() const override { return {}; }
  std::optional<TimePoint> Deadline() const override { return std::nullopt; }
  const void* Lookup(const void*) const override { return nullptr; }

 private:
  Signal never_;
};

const std::shared_ptr<const ContextNode>& BackgroundPtr() {
  static const std::shared_ptr<const ContextNode> node = std::make_shared<BackgroundNode>();
  return node;
}

class ValueNode final : public ContextNode {
 public:
  ValueNode(Context parent, const void* key, std::shared_ptr<const void> value)
      : parent_(std::move(parent)), key_(key), value_(std::move(value)) {}
  const Signal& Done() const override { return parent_.Done(); }
  Error Err() const override { return parent_.Err(); }
  Error Cause() const override { return parent_.Cause(); }
  std::optional<TimePoint> Deadline() const override { return parent_.Deadline(); }
  const void* Lookup(const void* key) const override {
    return key == key_ ? value_.get() : parent_.LookupRaw(key);
  }

 private:
  Context parent_;
  const void* key_;
  std::shared_ptr<const void> value_;
};

// A context that ends by its own cancel, by its parent's end or by its deadline timer.
// Lifetimes: the parent's done signal holds only a weak reference to this node, so a child
// that nobody holds any more is freed and unregisters itself; the cancel function holds a
// strong one.
class CancelNode final : public ContextNode, public std::enable_shared_from_this<CancelNode> {
 public:
  CancelNode(Context parent, std::optional<TimePoint> deadline)
      : parent_(std::move(parent)), deadline_(deadline) {}

  const Signal& Done() const override { return done_; }
  Error Err() const override {
    std::lock_guard lock(mu_);
    return err_;
  }
  Error Cause() const override {
    std::lock_guard lock(mu_);
    return cause_;
  }
  std::optional<TimePoint> Deadline() const override {
    return deadline_ ? deadline_ : parent_.Deadline();
  }
  const void* Lookup(const void* key) const override { return parent_.LookupRaw(key); }

  // Links this node to its parent's end; call once, right after creation.
  void Attach() {
    const Signal& pd = parent_.Done();
    if (pd == BackgroundPtr()->Done()) return;  // never ends: nothing to watch
    std::weak_ptr<CancelNode> weak = weak_from_this();
    Signal::Registration reg = pd.OnFire([weak] {
      if (auto self = weak.lock()) self->Cancel(self->parent_.Err(), self->parent_.Cause());
    });
    std::lock_guard lock(mu_);
    if (err_) return;  // ended by the parent already; `reg` is released below
    parent_reg_ = std::move(reg);
  }

  void SetTimer(std::shared_ptr<void> t) {
    {
      std::lock_guard lock(mu_);
      if (!err_) {
        timer_ = std::move(t);
        return;
      }
    }
    t.reset();  // already ended: stop it without the lock held
  }

  // Ends the context with `err` and `cause`; only the first call counts.
  void Cancel(Error err, Error cause) {
    Signal::Registration reg;
    std::shared_ptr<void> timer;
    {
      std::lock_guard lock(mu_);
      if (err_) return;
      err_ = std::move(err);
      cause_ = cause ? std::move(cause) : err_;
      reg = std::move(parent_reg_);
      timer = std::move(timer_);
    }
    done_.Fire();
    // `reg` and `timer` are released here, with no lock held.
  }

 private:
  Context parent_;
  std::optional<TimePoint> deadline_;
  Signal done_;
  mutable std::mutex mu_;
  Error err_;
  Error cause_;
  Signal::Registration parent_reg_;
  std::shared_ptr<void> timer_;
};

std::shared_ptr<CancelNode> NewCancelNode(const Context& parent,
                                          std::optional<TimePoint> deadline) {
  auto node = std::make_shared<CancelNode>(parent, deadline);
  node->Attach();
  return node;
}

}  // namespace

Context Context::Background() { return Context(BackgroundPtr()); }

Context::Context() : node_(BackgroundPtr()) {}

Context::Context(std::shared_ptr<const ContextNode> node)
    : node_(node ? std::move(node) : BackgroundPtr()) {}

const Signal& Context::Done() const { return node_->Done(); }
Error Context::Err() const { return node_->Err(); }
Error Context::Cause() const { return node_->Cause(); }
std::optional<TimePoint> Context::Deadline() const { return node_->Deadline(); }
const void* Context::LookupRaw(const void* key) const { return node_->Lookup(key); }

WithCancelResult WithCancel(const Context& parent) {
  auto node = NewCancelNode(parent, std::nullopt);
  return {Context(node), [node] { node->Cancel(kCanceled, kCanceled); }};
}

WithCancelCauseResult WithCancelCause(const Context& parent) {
  auto node = NewCancelNode(parent, std::nullopt);
  return {Context(node), [node](Error cause) { node->Cancel(kCanceled, std::move(cause)); }};
}

WithExpiryResult WithExpiry(const Context& parent, TimePoint deadline) {
  auto node = NewCancelNode(parent, deadline);
  std::weak_ptr<CancelNode> weak = node;
  return {Context(node), [node] { node->Cancel(kCanceled, kCanceled); },
          [weak] {
            if (auto n = weak.lock()) n->Cancel(kDeadlineExceeded, kDeadlineExceeded);
          },
          [weak](std::shared_ptr<void> timer) {
            if (auto n = weak.lock()) n->SetTimer(std::move(timer));
          }};
}

Context WithValueRaw(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  return Context(std::make_shared<ValueNode>(parent, key, std::move(value)));
}

}  // namespace core
