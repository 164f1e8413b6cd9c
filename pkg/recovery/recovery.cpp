/*
 * Turns a caught exception_ptr into log texts: each function rethrows the value and tells its kind
 * by which handler catches it, with std::exception, std::string and const char* each given a form
 * and anything else a fallback.
 */
#include "pkg/recovery/recovery.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "pkg/core/stack.h"
#include "pkg/strx/strx.h"

namespace recovery {
namespace {

std::string Demangle(const char* name) {
  int status = 0;
  // __cxa_demangle returns a malloc buffer, so std::free releases it; when demangling fails the
  // mangled name is returned.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

std::string Text(const std::exception_ptr& value) {
  if (!value) return "nil";
  try {
    std::rethrow_exception(value);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "nil";
  } catch (...) {
    return "unknown panic";
  }
}

std::string Describe(const std::exception_ptr& value) {
  if (!value) return "<nil>";
  try {
    std::rethrow_exception(value);
  } catch (const std::exception& e) {
    return Demangle(typeid(e).name()) + "{" + strx::Quote(e.what()) + "}";
  } catch (const std::string& s) {
    return strx::Quote(s);
  } catch (const char* s) {
    return strx::Quote(s ? s : "");
  } catch (...) {
    // The runtime still knows the thrown type in a catch-all handler, so a thrown int reads int{}.
    const std::type_info* t = abi::__cxa_current_exception_type();
    return t ? Demangle(t->name()) + "{}" : "unknown panic";
  }
}

std::string StackOf(const std::exception_ptr& value) {
  if (value) {
    try {
      std::rethrow_exception(value);
    } catch (const core::Fault& f) {
      return f.stack().Text();
    } catch (...) {
    }
  }
  // Without a fault's stack, this captures where StackOf is called, not where the value was
  // thrown.
  return core::CallStack::Capture(1, 64).Text();
}

void LogPanic(const logcore::Logger& logger, const std::exception_ptr& value,
              std::string_view stack) {
  logger.Error("panic recovered", {logcore::Str("reason", Describe(value)),
                                   logcore::Str("stack", std::string(stack))});
}

}  // namespace recovery
