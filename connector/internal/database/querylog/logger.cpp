/*
 * Times a statement from its start record to its end and writes one entry to the context's logger,
 * named "db" below it: "query" at debug on success, or "query failed" at error with the error
 * added last.
 */
#include "connector/internal/database/querylog/logger.h"

#include "pkg/logcore/context.h"

namespace querylog {

QueryContextData Logger::TraceQueryStart(std::string_view sql,
                                         std::vector<std::string> args) const {
  return QueryContextData{std::string(sql), std::move(args), std::chrono::steady_clock::now()};
}

void Logger::TraceQueryEnd(const core::Context& ctx, const QueryContextData& data,
                           const core::Error& err) const {
  logcore::Logger log = logcore::FromContext(ctx).Named("db");
  std::vector<logcore::Field> fields;
  fields.push_back(logcore::Str("sql", data.sql));
  fields.push_back(logcore::Dur("duration", std::chrono::steady_clock::now() - data.start_time));
  // A statement without parameters gets no "args" field, so its entry holds only sql and duration.
  if (!data.args.empty()) {
    fields.push_back(logcore::Strs("args", data.args));
  }
  if (err) {
    fields.push_back(logcore::Err(err));
    log.Error("query failed", std::move(fields));
  } else {
    log.Debug("query", std::move(fields));
  }
}

}  // namespace querylog
