/*
 * Names a collector for log lines: its own String() when it also derives from Stringer, else its
 * demangled run-time type name, or the mangled name when demangling fails.
 */
#include "pkg/scribe/collector.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace scribe {

std::string CollectorName(const Collector& c) {
  if (auto* s = dynamic_cast<const Stringer*>(&c)) return s->String();
  const char* mangled = typeid(c).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  return name;
}

}  // namespace scribe
