#include "pkg/model/errorm/interface.h"

#include "pkg/core/detailed_error.h"
#include "pkg/model/errorm/stack.h"

namespace errorm {
namespace {

// The one implementation of a domain error: the record and an optional cause.
class Impl final : public core::ErrorNode, public Interface, public core::DetailedError {
 public:
  Impl(ErrorPtr data, core::Error cause) : data_(std::move(data)), cause_(std::move(cause)) {}

  std::string Text() const override {
    std::string t = "domain=" + data_->domain.str() + " code=" + data_->code;
    if (!data_->message.empty()) t += ": " + data_->message;
    return t;
  }
  core::Error Unwrap() const override { return cause_; }

  const std::string& Code() const override { return data_->code; }
  const ErrorPtr& Data() const override { return data_; }
  const errorm::Domain& Domain() const override { return data_->domain; }
  std::string Error() const override { return Text(); }
  errorm::Kind Kind() const override { return data_->Kind(); }

  // The detailed form: the chain with its stacks, starting at this error.
  std::string DetailedText() const override {
    std::string out = Text();
    auto [stack, found] = ExtractStack(core::Error(std::shared_ptr<const ErrorNode>(
        std::shared_ptr<const ErrorNode>(), this)));  // non-owning view of this node
    for (const StackFrame& f : stack) {
      out += "\n" + f.name + "\n\t" + f.file + ":" + std::to_string(f.line);
    }
    (void)found;
    if (cause_) out += "\n" + FormatWithStacks(cause_);
    return out;
  }

 private:
  ErrorPtr data_;
  core::Error cause_;
};

}  // namespace

core::Error MakeDomainError(ErrorPtr rec, core::Error cause) {
  return core::Make<Impl>(std::move(rec), std::move(cause));
}

ErrorPtr Get(const core::Error& err) {
  const Interface* i = core::As<Interface>(err);
  return i ? i->Data() : nullptr;
}

}  // namespace errorm
