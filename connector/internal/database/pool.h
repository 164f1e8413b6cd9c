// The connection pool: shared by every worker of the process; each statement on the pool
// borrows one connection for its duration, a transaction for its whole life.
//
// A server restart ends every session the pool holds. The pool notices before it sends a
// statement: a connection whose server has spoken or hung up since its last statement is
// dropped, and the statement runs once more on a newly opened connection. A connection that
// sat idle for a while is first checked with a round trip. A statement that may have reached
// the server is never sent twice.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "connector/internal/database/conn.h"
#include "connector/internal/database/executor.h"
#include "connector/internal/database/querylog/logger.h"
#include "pkg/clocking/clock.h"

namespace database {

// Pool limits; a value of 0 keeps the pool's default.
struct PoolLimits {
  int max_open_conns = 0;  // default: no limit
  // Default: 32; of these, those beyond 2 that sat unused for a minute are closed.
  int max_idle_conns = 0;
  std::chrono::nanoseconds max_conn_lifetime{0};  // default: no limit
  std::chrono::nanoseconds max_idle_lifetime{0};  // default: no limit
};

class Pool;

// A borrowed connection; goes back to its pool (or is closed) when destroyed.
class PooledConn {
 public:
  PooledConn() = default;
  PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn, clocking::Time created)
      : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}
  PooledConn(PooledConn&&) noexcept = default;
  PooledConn& operator=(PooledConn&& other) noexcept;
  ~PooledConn();

  Conn* operator->() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }
  void Release();
  // Closes the connection instead of giving it back (its session holds state that must not
  // reach the next borrower).
  void Discard();

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
  clocking::Time created_;
};

class Pool : public Executor, public std::enable_shared_from_this<Pool> {
 public:
  struct Stats {
    int open = 0;
    int idle = 0;
    int64_t opened_total = 0;  // connections ever opened
  };

  // A borrowed connection and the result of the first statement run on it.
  struct Started {
    PooledConn conn;
    Rows rows;
  };

  // Creates the pool; connects nothing yet. `tracer` may be null (no statement tracing).
  // `clock` times the connections' ages and idle times; it must outlive the pool.
  static std::shared_ptr<Pool> Create(ConnectParams params, PoolLimits limits,
                                      std::shared_ptr<const querylog::Logger> tracer,
                                      clocking::Clock& clock);
  ~Pool() override;

  core::Result<int64_t> Exec(const core::Context& ctx, std::string_view sql,
                             const Params& args) override;
  core::Result<Rows> Query(const core::Context& ctx, std::string_view sql,
                           const Params& args) override;

  // Borrows a connection and runs `sql` on it. When that connection turns out lost before the
  // statement was sent, the statement runs once more on a newly opened connection.
  core::Result<Started> Start(const core::Context& ctx, std::string_view sql, const Params& args);

  // Borrows a connection: an idle one, a new one while under max_open_conns, or the next
  // one given back; ends with the context's error when the context ends first. An idle
  // connection that sat for a while is checked with a round trip first and dropped when the
  // server does not answer.
  core::Result<PooledConn> Acquire(const core::Context& ctx);
  // Checks that the server answers.
  core::Error Ping(const core::Context& ctx);
  // Closes idle connections now and the borrowed ones when they come back; later calls fail
  // with kDatabaseClosed.
  core::Error Close();

  const querylog::Logger* tracer() const { return tracer_.get(); }
  Stats stats() const;

 private:
  friend class PooledConn;
  struct Idle {
    std::unique_ptr<Conn> conn;
    clocking::Time created;
    clocking::Time since;
  };

  Pool(ConnectParams params, PoolLimits limits, std::shared_ptr<const querylog::Logger> tracer,
       clocking::Clock& clock);
  // `fresh`: the idle connections are closed first (they date from before a lost session).
  core::Result<PooledConn> Borrow(const core::Context& ctx, bool fresh);
  void Put(std::unique_ptr<Conn> conn, clocking::Time created);
  void Drop(std::unique_ptr<Conn> conn);
  bool Expired(clocking::Time created, clocking::Time now) const;

  const ConnectParams params_;
  const PoolLimits limits_;
  const std::shared_ptr<const querylog::Logger> tracer_;
  clocking::Clock& clock_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Idle> idle_;  // most recently returned at the back
  int open_ = 0;
  int64_t opened_total_ = 0;
  bool closed_ = false;
};

}  // namespace database
