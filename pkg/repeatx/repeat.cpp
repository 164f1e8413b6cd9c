/*
 * Retry hints are error nodes holding a kind and an optional cause; the repeater runs wrapped
 * operations in passes, feeding each result to the next operation, across passes too, until a
 * plain error or a stop hint ends it.
 */
#include "pkg/repeatx/repeat.h"

#include <memory>

namespace repeatx {
namespace {

enum class HintKind { kTemporary, kStop };

// Hints read as their cause, so that an error that leaks out still says what failed.
class HintNode final : public core::ErrorNode {
 public:
  HintNode(HintKind kind, core::Error cause) : kind_(kind), cause_(std::move(cause)) {}
  std::string Text() const override {
    if (cause_) return cause_.text();
    return kind_ == HintKind::kStop ? "stop" : "temporary";
  }
  core::Error Unwrap() const override { return cause_; }
  HintKind kind() const { return kind_; }

 private:
  HintKind kind_;
  core::Error cause_;
};

// Only the outermost node is checked, so a hint wrapped inside another error does not count as
// one.
const HintNode* AsHint(const core::Error& err) { return dynamic_cast<const HintNode*>(err.node()); }

}  // namespace

core::Error Temporary(core::Error cause) {
  return core::Make<HintNode>(HintKind::kTemporary, std::move(cause));
}

core::Error Stop(core::Error cause) {
  return core::Make<HintNode>(HintKind::kStop, std::move(cause));
}

bool IsTemporary(const core::Error& err) {
  const HintNode* h = AsHint(err);
  return h && h->kind() == HintKind::kTemporary;
}

bool IsStop(const core::Error& err) {
  const HintNode* h = AsHint(err);
  return h && h->kind() == HintKind::kStop;
}

core::Error Cause(const core::Error& err) { return AsHint(err) ? err.Unwrap() : err; }

core::Error StopFrom(const core::Error& err) { return Stop(Cause(err)); }

core::Error Repeater::Repeat(const std::vector<Operation>& ops) const {
  std::vector<Operation> chain;
  chain.reserve(ops.size());
  for (const Operation& op : ops) chain.push_back(wrapper_ ? wrapper_(op) : op);
  // An empty chain returns success instead of looping forever.
  if (chain.empty()) return {};
  core::Error e;
  while (true) {
    for (const Operation& op : chain) {
      e = op(e);
      if (!e || IsTemporary(e)) continue;
      return IsStop(e) ? e.Unwrap() : e;
    }
  }
}

Operation StopOnSuccess() {
  return [](const core::Error& e) { return e ? e : Stop(core::Error()); };
}

Operation LimitMaxTries(int n) {
  // The count is shared by copies and never reset, so with n = 4 the fourth call stops; one such
  // operation serves one repetition.
  auto passes = std::make_shared<int>(0);
  return [passes, n](const core::Error& e) {
    if (++*passes >= n) return StopFrom(e);
    return e;
  };
}

Operation MarkTemporary() {
  return [](const core::Error& e) {
    // Hints pass unchanged, so a stop is never turned into a retry.
    if (!e || AsHint(e)) return e;
    return Temporary(e);
  };
}

}  // namespace repeatx
