#include "connector/internal/database/querylog/logger.h"

#include "connector/internal/logx/context.h"

namespace querylog {

QueryContextData Logger::TraceQueryStart(std::string_view sql, const database::Params& args) const {
  return QueryContextData{std::string(sql), args, std::chrono::steady_clock::now()};
}

void Logger::TraceQueryEnd(const core::Context& ctx, const QueryContextData& data,
                           const core::Error& err) const {
  logx::Logger log = logx::FromContext(ctx).Named("db");
  std::vector<logx::Field> fields;
  fields.push_back(logx::Str("sql", data.SQL));
  fields.push_back(logx::Dur("duration", std::chrono::steady_clock::now() - data.StartTime));
  if (!data.Args.empty()) {
    logx::StringList args;
    args.reserve(data.Args.size());
    for (const auto& a : data.Args) args.push_back(database::TraceText(a));
    fields.push_back(logx::Strs("args", std::move(args)));
  }
  if (err) {
    fields.push_back(logx::Err(err));
    log.Error("query failed", std::move(fields));
  } else {
    log.Debug("query", std::move(fields));
  }
}

}  // namespace querylog
