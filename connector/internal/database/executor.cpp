#include "connector/internal/database/executor.h"

#include "connector/internal/database/errors.h"

namespace database {

core::Result<Row> Executor::QueryRowContext(const core::Context& ctx, std::string_view sql,
                                            const Params& args) {
  auto rows = QueryContext(ctx, sql, args);
  if (!rows.ok()) return rows.error();
  if (rows->size() == 0) return ErrNoRows;
  return (*rows)[0];
}

}  // namespace database
