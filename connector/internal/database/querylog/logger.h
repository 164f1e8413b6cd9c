// Statement tracing: one log entry per finished statement, written to the logger carried in
// the statement's context, named "db" below it. The parameters come as they are to be shown,
// with secrets already masked (the database layer's TraceText).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace querylog {

// What one statement remembers between its start and its end.
struct QueryContextData {
  std::string sql;
  std::vector<std::string> args;  // as shown
  std::chrono::steady_clock::time_point start_time;
};

// The statement tracer; holds no state, safe for concurrent use.
class Logger {
 public:
  QueryContextData TraceQueryStart(std::string_view sql, std::vector<std::string> args) const;
  // Logs "query" at debug level, or "query failed" at error level when `err` is set, with the
  // fields "sql", "duration", "args" (only when there are arguments) and "error".
  void TraceQueryEnd(const core::Context& ctx, const QueryContextData& data,
                     const core::Error& err) const;
};

}  // namespace querylog
