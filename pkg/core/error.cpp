/*
 * Implements the error handle's chain and tree: text-only, cause-carrying and joined nodes built
 * through Make, with Is searching causes and then joined errors depth first, by identity.
 */
#include "pkg/core/error.h"

#include <ostream>
#include <utility>

namespace core {

// Defaults: a node has no cause and no joined errors unless it overrides these.
Error ErrorNode::Unwrap() const { return {}; }
std::vector<Error> ErrorNode::Joined() const { return {}; }

void PrintTo(const Error& err, std::ostream* os) {
  if (err.ok()) {
    *os << "no error";
  } else {
    *os << "error \"" << err.text() << "\"";
  }
}

// An empty handle has no node to ask, so it yields an empty cause.
Error Error::Unwrap() const { return node_ ? node_->Unwrap() : Error(); }
std::vector<Error> Error::Joined() const { return node_ ? node_->Joined() : std::vector<Error>{}; }

namespace {

class TextNode final : public ErrorNode {
 public:
  explicit TextNode(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class CauseNode final : public ErrorNode {
 public:
  CauseNode(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  Error Unwrap() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

class JoinNode final : public ErrorNode {
 public:
  explicit JoinNode(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Text() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      // A newline goes only between entries: "a" and "b" give "a\nb".
      if (i) out += '\n';
      out += errs_[i].text();
    }
    return out;
  }
  std::vector<Error> Joined() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

}  // namespace

Error New(std::string text) { return Make<TextNode>(std::move(text)); }

Error WithCause(std::string text, Error cause) {
  return Make<CauseNode>(std::move(text), std::move(cause));
}

Error Wrap(const Error& cause, std::string_view msg) {
  // Wrapping success stays success, so Wrap can be applied to any returned error.
  if (!cause) return {};
  std::string text(msg);
  text += ": ";
  text += cause.text();
  return Make<CauseNode>(std::move(text), cause);
}

Error Join(std::vector<Error> errors) {
  std::vector<Error> kept;
  for (auto& e : errors) {
    // Empty entries are dropped; Join of only empty errors returns success.
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return {};
  return Make<JoinNode>(std::move(kept));
}

bool Is(const Error& err, const Error& target) {
  // Two empty handles match each other; an empty handle never matches a real error.
  if (!err || !target) return !err && !target;
  if (err == target) return true;
  // The cause is searched before any joined errors.
  if (Error c = err.Unwrap(); c && Is(c, target)) return true;
  for (const Error& j : err.Joined()) {
    if (Is(j, target)) return true;
  }
  return false;
}

}  // namespace core
