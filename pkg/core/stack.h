// Call stacks captured where an error or an unexpected fault is created, since unwinding
// loses them.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace core {

struct StackFrame {
  std::string file;
  int line = 0;
  std::string name;  // the fully qualified function name
};

// The return addresses of a call stack, most recent call first; resolved on demand.
class CallStack {
 public:
  CallStack() = default;
  // The stack of the caller of Capture, after skipping `skip` further frames; at most
  // `max_frames` addresses.
  static CallStack Capture(int skip, int max_frames);

  bool empty() const { return pcs_.empty(); }
  const std::vector<void*>& pcs() const { return pcs_; }
  // Function, file and line of each address; addresses outside known code are left out.
  std::vector<StackFrame> Resolve() const;
  // Two lines per frame: the function name, then a tab, file, ":" and line.
  std::string Text() const;

 private:
  std::vector<void*> pcs_;
};

// Implemented by error nodes that carry the call stack of their creation.
class StackCarrier {
 public:
  virtual ~StackCarrier() = default;
  virtual const CallStack& Stack() const = 0;
};

// An unexpected fault (a programming error) that records where it was raised.
class Fault : public std::logic_error {
 public:
  explicit Fault(const std::string& what);
  const CallStack& stack() const { return stack_; }

 private:
  CallStack stack_;
};

}  // namespace core
