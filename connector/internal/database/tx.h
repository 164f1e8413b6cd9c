// Transactions: an open transaction is an Executor bound to one borrowed connection; the
// transaction manager runs a function inside one and commits or rolls back.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "connector/internal/database/executor.h"
#include "connector/internal/database/pool.h"

namespace database {

// Isolation level numbers as configured: 0 the server's default, 1 read uncommitted,
// 2 read committed, 4 and 5 repeatable read, 6 serializable; every other number is refused.
struct TxOptions {
  int isolation = 0;
  bool read_only = false;
};

// The BEGIN statement for the options, or "unsupported isolation: N".
core::Result<std::string> BeginStatement(const TxOptions& opts);

class Tx : public Executor {
 public:
  static core::Result<std::unique_ptr<Tx>> Begin(const core::Context& ctx,
                                                 const std::shared_ptr<Pool>& pool,
                                                 const TxOptions& opts);
  ~Tx() override;

  core::Result<int64_t> Exec(const core::Context& ctx, std::string_view sql,
                             const Params& args) override;
  core::Result<Rows> Query(const core::Context& ctx, std::string_view sql,
                           const Params& args) override;

  core::Error Commit(const core::Context& ctx);
  // Rolls back; kTxDone when the transaction was already committed or rolled back.
  core::Error Rollback();

 private:
  Tx(PooledConn conn, const querylog::Logger* tracer) : conn_(std::move(conn)), tracer_(tracer) {}

  PooledConn conn_;
  const querylog::Logger* tracer_;
  bool done_ = false;
};

using TxFunc = std::function<core::Error(const core::Context&, Executor&)>;

class TxManager {
 public:
  TxManager(std::shared_ptr<Pool> db, std::optional<TxOptions> opts)
      : db_(std::move(db)), opts_(opts) {}

  core::Error WithTx(const core::Context& ctx, const TxFunc& fn) const;
  // Runs `fn` in one transaction: commit when it returns no error, roll back when it fails or
  // throws (the exception then goes on up). Caller options override the defaults, except
  // that isolation 0 and read-only false take the default's values.
  core::Error WithTxOpts(const core::Context& ctx, std::optional<TxOptions> opts,
                         const TxFunc& fn) const;

  const std::shared_ptr<Pool>& db() const { return db_; }
  const std::optional<TxOptions>& opts() const { return opts_; }

 private:
  std::shared_ptr<Pool> db_;
  std::optional<TxOptions> opts_;
};

}  // namespace database
