/*
 * Opens, runs and ends database transactions on one pooled connection. BeginStatement turns
 * TxOptions into BEGIN text, and Tx::Begin has the pool start a connection with it. The resulting
 * Tx runs statements until Commit or Rollback sets done_ and releases the connection; after that
 * every call returns kTxDone. TxManager::WithTxOpts merges the caller's options with its defaults,
 * runs the function in a Tx, and commits on success or rolls back on an error or exception.
 */
#include "connector/internal/database/tx.h"

#include <fmt/format.h>

#include "connector/internal/database/errors.h"
#include "pkg/ignoring/ignoring.h"

namespace database {

// Isolation 0 adds nothing, so the server's default applies. For example, {6, true} yields "BEGIN
// ISOLATION LEVEL SERIALIZABLE READ ONLY", while {3, false} is refused.
core::Result<std::string> BeginStatement(const TxOptions& opts) {
  std::string sql = "BEGIN";
  switch (opts.isolation) {
    case 0:
      break;
    case 1:
      sql += " ISOLATION LEVEL READ UNCOMMITTED";
      break;
    case 2:
      sql += " ISOLATION LEVEL READ COMMITTED";
      break;
    case 4:
    case 5:
      sql += " ISOLATION LEVEL REPEATABLE READ";
      break;
    case 6:
      sql += " ISOLATION LEVEL SERIALIZABLE";
      break;
    default:
      return core::New(fmt::format("unsupported isolation: {}", opts.isolation));
  }
  if (opts.read_only) sql += " READ ONLY";
  return sql;
}

core::Result<std::unique_ptr<Tx>> Tx::Begin(const core::Context& ctx,
                                            const std::shared_ptr<Pool>& pool,
                                            const TxOptions& opts) {
  auto begin = BeginStatement(opts);
  if (!begin.ok()) return begin.error();
  // The pool runs BEGIN on a connection and hands that connection back; from here the Tx owns it
  // until Commit or Rollback.
  auto started = pool->Start(ctx, *begin, {});
  if (!started.ok()) return started.error();
  return std::unique_ptr<Tx>(new Tx(std::move(started->conn), pool->tracer()));
}

Tx::~Tx() {
  // A Tx dropped unfinished is rolled back, so its connection does not go back to the pool inside
  // an open transaction.
  if (!done_) ignoring::Drop(Rollback(), "a destructor has no one to report it to");
}

core::Result<int64_t> Tx::Exec(const core::Context& ctx, std::string_view sql, const Params& args) {
  // Once done_ is set the connection has been released, so this check keeps every later call off
  // it.
  if (done_) return kTxDone;
  auto rows = conn_->Exec(ctx, sql, args, tracer_);
  if (!rows.ok()) return rows.error();
  return rows->Affected();
}

core::Result<Rows> Tx::Query(const core::Context& ctx, std::string_view sql, const Params& args) {
  if (done_) return kTxDone;
  return conn_->Exec(ctx, sql, args, tracer_);
}

core::Error Tx::Commit(const core::Context& ctx) {
  if (done_) return kTxDone;
  // done_ is set before COMMIT runs, so a failed COMMIT still leaves the Tx finished with its
  // connection released, and a later Rollback returns kTxDone.
  done_ = true;
  auto r = conn_->Exec(ctx, "COMMIT", {}, tracer_);
  core::Error err = r.error();
  // A COMMIT of a failed transaction ends it as a rollback without an error from the server.
  if (!err && r->CommandTag() == "ROLLBACK") {
    err = core::New("commit unexpectedly resulted in rollback");
  }
  conn_.Release();
  return err;
}

core::Error Tx::Rollback() {
  if (done_) return kTxDone;
  done_ = true;
  // The rollback must run also when the caller's context has ended.
  auto r = conn_->Exec(core::Context::Background(), "ROLLBACK", {}, tracer_);
  conn_.Release();
  return r.error();
}

core::Error TxManager::WithTx(const core::Context& ctx, const TxFunc& fn) const {
  return WithTxOpts(ctx, std::nullopt, fn);
}

core::Error TxManager::WithTxOpts(const core::Context& ctx, std::optional<TxOptions> opts,
                                  const TxFunc& fn) const {
  TxOptions use{};
  if (!opts) {
    // Example: with defaults {6, false}, a caller's {0, true} runs as {6, true}, and a caller's
    // {2, false} runs as {2, false}.
    if (opts_) use = *opts_;
  } else {
    use = *opts;
    if (opts_) {
      if (use.isolation == 0) use.isolation = opts_->isolation;
      if (!use.read_only) use.read_only = opts_->read_only;
    }
  }
  auto tx = Tx::Begin(ctx, db_, use);
  if (!tx.ok()) return tx.error();

  auto rollback_error = [&]() -> core::Error {
    core::Error rb = (*tx)->Rollback();
    // A rollback that finds the transaction already ended counts as nothing to report.
    if (!rb || core::Is(rb, kTxDone)) return {};
    return core::Wrap(rb, "tx rollback failed");
  };

  core::Error err;
  try {
    err = fn(ctx, **tx);
  } catch (...) {
    ignoring::Drop(rollback_error(), "the exception on its way out is what the caller gets");
    // The rollback has run first, so the rethrown exception leaves no transaction open.
    throw;
  }
  if (err) {
    core::Error rb = rollback_error();
    // fn's error comes back unchanged unless the rollback also failed; in that case both errors
    // are joined.
    return rb ? core::Join({err, rb}) : err;
  }
  // After Commit the Tx is done, so destroying it here runs no rollback.
  if (core::Error commit = (*tx)->Commit(ctx)) return commit;
  return {};
}

}  // namespace database
