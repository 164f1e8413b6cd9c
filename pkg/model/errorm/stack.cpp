/*
 * Turns error chains into per-error causes and into printable text with call stacks. ExtractStack
 * finds one error's stack in one of two places: a captured call stack, which FromFrames resolves
 * into frames, or the JSON kept under a domain error's debug "stack" key. ExtractCauses and
 * FormatWithStacks walk the chain outermost first through Unwrap and call ExtractStack on each
 * link.
 */
#include "pkg/model/errorm/stack.h"

#include "pkg/core/stack.h"
#include "pkg/jsonrec/text.h"
#include "pkg/model/errorm/interface.h"

namespace errorm {
namespace {

Stack FromFrames(const std::vector<core::StackFrame>& frames) {
  Stack s;
  s.reserve(frames.size());
  for (const auto& f : frames) s.push_back({f.file, f.line, f.name});
  return s;
}

// A stack kept as JSON text; any fault in it reads as no stack.
Stack DecodeStack(const std::string& raw) {
  auto s = jsonrec::DecodeText<Stack>(raw);
  // A decode failure yields an empty stack, and ExtractStack still reports that stack as found.
  return s.ok() ? std::move(s).value() : Stack();
}

void AppendStack(std::string& out, const Stack& s) {
  for (const StackFrame& f : s) {
    out += '\n';
    out += f.name;
    out += "\n\t";
    out += f.file;
    out += ':';
    out += std::to_string(f.line);
  }
}

}  // namespace

std::pair<Stack, bool> ExtractStack(const core::Error& err) {
  if (!err) return {{}, false};
  if (auto* c = dynamic_cast<const core::StackCarrier*>(err.node())) {
    return {FromFrames(c->Stack().Resolve()), true};
  }
  if (auto* d = dynamic_cast<const Interface*>(err.node())) {
    const DebugInfo& debug = d->Data()->debug;
    auto it = debug.find("stack");
    return {it == debug.end() ? Stack() : DecodeStack(it->second), true};
  }
  return {{}, false};
}

// noinline keeps this function's own frame on the stack. The extra skipped frame (skip + 1)
// removes it, so counting starts at the caller.
__attribute__((noinline)) Stack CurrentStack(int skip) {
  return FromFrames(core::CallStack::Capture(skip + 1, 128).Resolve());
}

Causes ExtractCauses(const core::Error& err) {
  Causes out;
  for (core::Error e = err; e; e = e.Unwrap()) {
    Cause c{e.text(), {}};
    if (auto [stack, found] = ExtractStack(e); found) c.stack = std::move(stack);
    out.push_back(std::move(c));
  }
  return out;
}

std::string FormatWithStacks(const core::Error& err) {
  std::string out;
  for (core::Error e = err; e; e = e.Unwrap()) {
    if (!out.empty()) out += '\n';
    out += e.text();
    if (auto [stack, found] = ExtractStack(e); found) AppendStack(out, stack);
  }
  return out;
}

}  // namespace errorm
