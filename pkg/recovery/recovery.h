// The standard log record of a recovered fault, and the texts of a recovered value.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "pkg/logcore/logger.h"

namespace recovery {

// Logs at level error "panic recovered" with "reason" (Describe of `value`) and "stack".
void LogPanic(const logcore::Logger& logger, const std::exception_ptr& value,
              std::string_view stack);

// The plain text of a recovered value: what() of an exception, a thrown string itself,
// "unknown panic" for anything else. Errors made from a fault read "panic: " + this text.
std::string Text(const std::exception_ptr& value);

// A detailed form that names the type: std::runtime_error{"boom"}, "boom" for a thrown string.
std::string Describe(const std::exception_ptr& value);

// The call stack recorded by the fault (core::Fault), or the current call stack.
std::string StackOf(const std::exception_ptr& value);

}  // namespace recovery
