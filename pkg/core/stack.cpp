#include "pkg/core/stack.h"

#include <execinfo.h>

#include <cstdint>

#define BOOST_STACKTRACE_LINK
#include <boost/stacktrace/frame.hpp>

namespace core {

__attribute__((noinline)) CallStack CallStack::Capture(int skip, int max_frames) {
  CallStack s;
  if (max_frames <= 0 || skip < 0) return s;
  // Sanitizer builds add interceptor frames on top, so find our caller's frame by the return
  // address instead of counting.
  void* const ret = __builtin_return_address(0);
  const int want = max_frames + skip + 4;
  std::vector<void*> buf(static_cast<size_t>(want));
  const int n = backtrace(buf.data(), want);
  int first = 1;
  for (int i = 0; i < n && i < 4; ++i) {
    if (buf[static_cast<size_t>(i)] == ret) {
      first = i;
      break;
    }
  }
  first += skip;
  for (int i = first; i < n && static_cast<int>(s.pcs_.size()) < max_frames; ++i) {
    s.pcs_.push_back(buf[static_cast<size_t>(i)]);
  }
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
