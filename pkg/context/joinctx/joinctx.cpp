/*
 * Builds a context node that forwards Done, Err, Cause and Deadline to one context and every value
 * lookup to another; neither context is changed.
 */
#include "pkg/context/joinctx/joinctx.h"

namespace joinctx {
namespace {

class ValuesReplacingNode final : public core::ContextNode {
 public:
  ValuesReplacingNode(core::Context base, core::Context values)
      : base_(std::move(base)), values_(std::move(values)) {}
  const core::Signal& Done() const override { return base_.Done(); }
  core::Error Err() const override { return base_.Err(); }
  core::Error Cause() const override { return base_.Cause(); }
  std::optional<core::TimePoint> Deadline() const override { return base_.Deadline(); }
  // Only `values_` is consulted, so a key stored in `base_` alone reads as nullptr here.
  const void* Lookup(const void* key) const override { return values_.LookupRaw(key); }

 private:
  core::Context base_;
  core::Context values_;
};

}  // namespace

core::Context ValuesReplacing(const core::Context& base, const core::Context& values) {
  return core::Context(std::make_shared<ValuesReplacingNode>(base, values));
}

}  // namespace joinctx
