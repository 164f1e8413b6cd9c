// One built-in schema migration.
#pragma once

#include <string>

namespace database {

class Migration {
 public:
  virtual ~Migration() = default;
  // The SQL text that undoes it ('' when it has none).
  virtual std::string DownSQL() const = 0;
  // The id, also its key in the runner's bookkeeping table.
  virtual std::string ID() const = 0;
  // True when its Up text must run outside a transaction.
  virtual bool NonTransactional() const = 0;
  // The SQL text that applies it; may hold several statements, sent as one batch.
  virtual std::string UpSQL() const = 0;
};

}  // namespace database
