#include "pkg/core/stack.h"

#include <execinfo.h>

#include <cstdint>

#define BOOST_STACKTRACE_LINK
#include <boost/stacktrace/frame.hpp>

namespace core {

__attribute__((noinline)) CallStack CallStack::Capture(int skip, int max_frames) {
  CallStack s;
  if (max_frames <= 0) return s;
  const int want = max_frames + skip + 1;  // +1: this function's own frame
  std::vector<void*> buf(static_cast<size_t>(want));
  int n = backtrace(buf.data(), want);
  const int first = skip + 1;
  for (int i = first; i < n; ++i) s.pcs_.push_back(buf[static_cast<size_t>(i)]);
  return s;
}

std::vector<StackFrame> CallStack::Resolve() const {
  std::vector<StackFrame> out;
  out.reserve(pcs_.size());
  for (void* pc : pcs_) {
    // A return address points after the call; the call itself is one byte before.
    auto addr = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(pc) - 1);
    boost::stacktrace::frame f(addr);
    StackFrame fr;
    fr.name = f.name();
    if (fr.name.empty()) continue;
    fr.file = f.source_file();
    fr.line = static_cast<int>(f.source_line());
    out.push_back(std::move(fr));
  }
  return out;
}

std::string CallStack::Text() const {
  std::string out;
  for (const StackFrame& f : Resolve()) {
    if (!out.empty()) out += '\n';
    out += f.name;
    out += "\n\t";
    out += f.file;
    out += ':';
    out += std::to_string(f.line);
  }
  return out;
}

Fault::Fault(const std::string& what) : std::logic_error(what), stack_(CallStack::Capture(1, 64)) {}

}  // namespace core
