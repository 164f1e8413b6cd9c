// Statement tracing: one log entry per finished statement, written to the logger carried in
// the statement's context (named "db" below it). Secrets bound as parameters are masked.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "connector/internal/database/param.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace querylog {

enum class Level { kDebug, kError };

struct Field {
  std::string key;
  // text, duration, list of texts or error
  std::variant<std::string, std::chrono::nanoseconds, std::vector<std::string>, core::Error>
      value;
};

// Where trace entries go. The daemon's adapter takes the logger from `ctx`, appends `name`
// to its name (with a dot; `name` alone when it has none) and writes the entry.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Log(const core::Context& ctx, Level level, std::string_view name,
                   std::string_view msg, std::vector<Field> fields) = 0;
};

// What one statement remembers between its start and its end.
struct QueryContextData {
  std::string SQL;
  database::Params Args;
  std::chrono::steady_clock::time_point StartTime;
};

// The statement tracer. Stateless apart from its sink; safe for concurrent use.
class Logger {
 public:
  explicit Logger(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

  QueryContextData TraceQueryStart(std::string_view sql, const database::Params& args) const;
  // `err` is the statement's failure, empty on success.
  void TraceQueryEnd(const core::Context& ctx, const QueryContextData& data,
                     const core::Error& err) const;

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace querylog
