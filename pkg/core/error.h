// The project's error handle: a cheap, copyable, immutable reference to an error node.
// An empty handle means success. Nodes form chains (a cause) and trees (joined errors).
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace core {

class Error;

// One link of an error chain. Subclasses carry kind-specific data and are found with As<T>().
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The full text of this error (including the cause's text where the wrapper put it there).
  virtual std::string Text() const = 0;
  // The single cause, or an empty Error.
  virtual Error Unwrap() const;
  // Joined errors (several causes); empty for ordinary errors.
  virtual std::vector<Error> Joined() const;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // True when this handle holds an error.
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The error's text; empty for success.
  std::string text() const { return node_ ? node_->Text() : std::string(); }
  Error Unwrap() const;
  std::vector<Error> Joined() const;

  const ErrorNode* node() const { return node_.get(); }
  const std::shared_ptr<const ErrorNode>& shared_node() const { return node_; }

  // Identity comparison: the same node.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// Prints the error in test failure messages (gtest finds it by argument-dependent lookup):
// "no error", or the text in quotes. Declared with the type so that every test prints errors
// the same way.
void PrintTo(const Error& err, std::ostream* os);

// A plain error with a fixed text and no cause. Sentinels are made with it:
//   static const core::Error kNotFound = core::New("not found");
Error New(std::string text);

// An error with the given full text whose cause is `cause` (the text is not changed).
// Returns an error even when the cause is empty.
Error WithCause(std::string text, Error cause);

// "msg: <cause text>" with `cause` as the cause. Returns an empty Error for an empty cause.
Error Wrap(const Error& cause, std::string_view msg);

// Joins several errors into one; empty entries are dropped. No errors -> empty Error,
// exactly one -> a join node of one. The text is the texts joined by "\n".
Error Join(std::vector<Error> errors);

// True when `target` is `err` or is found in its tree (causes and joined errors, depth first),
// compared by identity.
bool Is(const Error& err, const Error& target);

// The first node of type T in the tree of `err` (depth first through causes and joined
// errors), or nullptr.
template <class T>
const T* As(const Error& err);

// Builds an error from a node type: core::Make<MyNode>(args...).
template <class T, class... Args>
Error Make(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* p = dynamic_cast<const T*>(err.node())) return p;
  if (Error c = err.Unwrap()) {
    if (auto* p = As<T>(c)) return p;
  }
  for (const Error& j : err.Joined()) {
    if (auto* p = As<T>(j)) return p;
  }
  return nullptr;
}

}  // namespace core
