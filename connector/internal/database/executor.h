// What a repository operation runs its statements on: the pool or an open transaction.
#pragma once

#include <cstdint>
#include <string_view>

#include "connector/internal/database/param.h"
#include "connector/internal/database/rows.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace database {

class Executor {
 public:
  virtual ~Executor() = default;
  // Runs a statement for its effect; the number of rows it changed.
  virtual core::Result<int64_t> Exec(const core::Context& ctx, std::string_view sql,
                                     const Params& args) = 0;
  // Runs a query; all its rows.
  virtual core::Result<Rows> Query(const core::Context& ctx, std::string_view sql,
                                   const Params& args) = 0;
  // Runs a query; its first row, or kNoRows when it returned none.
  core::Result<Row> QueryRow(const core::Context& ctx, std::string_view sql, const Params& args);
};

}  // namespace database
