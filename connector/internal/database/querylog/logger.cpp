#include "connector/internal/database/querylog/logger.h"

namespace querylog {

QueryContextData Logger::TraceQueryStart(std::string_view sql,
                                         const database::Params& args) const {
  return QueryContextData{std::string(sql), args, std::chrono::steady_clock::now()};
}

void Logger::TraceQueryEnd(const core::Context& ctx, const QueryContextData& data,
                           const core::Error& err) const {
  if (!sink_) return;
  std::vector<Field> fields;
  fields.push_back({"sql", data.SQL});
  fields.push_back({"duration", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now() - data.StartTime)});
  if (!data.Args.empty()) {
    std::vector<std::string> args;
    args.reserve(data.Args.size());
    for (const auto& a : data.Args) args.push_back(database::TraceText(a));
    fields.push_back({"args", std::move(args)});
  }
  if (err) {
    fields.push_back({"error", err});
    sink_->Log(ctx, Level::kError, "db", "query failed", std::move(fields));
  } else {
    sink_->Log(ctx, Level::kDebug, "db", "query", std::move(fields));
  }
}

}  // namespace querylog
