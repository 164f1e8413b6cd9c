#include "connector/internal/database/pool.h"

#include <optional>

#include "connector/internal/database/errors.h"
#include "pkg/ignoring/ignoring.h"

namespace database {

namespace {

// Without a configured cap, the pool keeps as many idle sessions as the busiest part of the
// daemon runs statements at once (the control API serves up to 32 requests at a time): a
// session is far dearer to open than to keep (the server starts a process for it), and a cap
// below the concurrency closes and reopens sessions on every burst of requests.
constexpr int kDefaultMaxIdle = 32;
// After a burst, the sessions beyond the first few that nobody borrowed for a while are closed,
// so that one burst does not hold the server's sessions for good. (A configured cap keeps what
// it says; the configured idle lifetime governs those.)
constexpr size_t kKeptIdle = 2;
constexpr clocking::Duration kSurplusIdleFor = std::chrono::minutes(1);

// An idle connection older than this is checked with a round trip before it is lent: its
// server may have gone without closing the socket (a network fault). Shorter idle times rest
// on the check that every statement makes before it is sent.
constexpr clocking::Duration kCheckAfterIdle = std::chrono::seconds(1);

}  // namespace

PooledConn& PooledConn::operator=(PooledConn&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    created_ = other.created_;
  }
  return *this;
}

PooledConn::~PooledConn() { Release(); }

void PooledConn::Release() {
  if (conn_ && pool_) pool_->Put(std::move(conn_), created_);
  conn_.reset();
  pool_.reset();
}

void PooledConn::Discard() {
  if (conn_ && pool_) pool_->Drop(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

std::shared_ptr<Pool> Pool::Create(ConnectParams params, PoolLimits limits,
                                   std::shared_ptr<const querylog::Logger> tracer,
                                   clocking::Clock& clock) {
  return std::shared_ptr<Pool>(new Pool(std::move(params), limits, std::move(tracer), clock));
}

Pool::Pool(ConnectParams params, PoolLimits limits, std::shared_ptr<const querylog::Logger> tracer,
           clocking::Clock& clock)
    : params_(std::move(params)), limits_(limits), tracer_(std::move(tracer)), clock_(clock) {}

Pool::~Pool() { ignoring::Drop(Close(), "a destructor has no one to report it to"); }

bool Pool::Expired(clocking::Time created, clocking::Time now) const {
  return limits_.max_conn_lifetime.count() > 0 && now - created >= limits_.max_conn_lifetime;
}

core::Result<PooledConn> Pool::Acquire(const core::Context& ctx) { return Borrow(ctx, false); }

core::Result<PooledConn> Pool::Borrow(const core::Context& ctx, bool fresh) {
  // Declared before the lock: it is reset only after the lock is released, since its
  // callback takes the same mutex.
  std::optional<core::Signal::Registration> on_done;
  std::unique_lock lock(mu_);
  if (fresh) {
    std::deque<Idle> drop;
    drop.swap(idle_);
    open_ -= static_cast<int>(drop.size());
    cv_.notify_all();
    lock.unlock();
    drop.clear();  // closing talks to the server: not under the lock
    lock.lock();
  }
  for (;;) {
    if (closed_) return kDatabaseClosed;
    if (ctx.Done().Fired()) return ctx.Err();
    if (!idle_.empty()) {
      Idle it = std::move(idle_.back());
      idle_.pop_back();
      clocking::Time now = clock_.Now();
      bool idle_too_long =
          limits_.max_idle_lifetime.count() > 0 && now - it.since >= limits_.max_idle_lifetime;
      bool usable = !idle_too_long && !Expired(it.created, now) && !it.conn->Broken();
      if (usable && now - it.since >= kCheckAfterIdle) {
        lock.unlock();
        usable = !it.conn->Exec(ctx, ";", {}, nullptr).error();
        lock.lock();
      }
      if (usable) return PooledConn(shared_from_this(), std::move(it.conn), it.created);
      --open_;
      cv_.notify_one();
      lock.unlock();
      it.conn.reset();
      lock.lock();
      continue;
    }
    if (limits_.max_open_conns <= 0 || open_ < limits_.max_open_conns) {
      ++open_;
      ++opened_total_;
      lock.unlock();
      auto conn = Conn::Connect(ctx, params_);
      clocking::Time created = clock_.Now();
      lock.lock();
      if (!conn.ok()) {
        --open_;
        cv_.notify_one();
        return conn.error();
      }
      return PooledConn(shared_from_this(), std::move(*conn), created);
    }
    if (!on_done) {
      lock.unlock();
      on_done.emplace(ctx.Done().OnFire([this] {
        std::lock_guard g(mu_);
        cv_.notify_all();
      }));
      lock.lock();
      continue;  // the callback may have run already
    }
    cv_.wait(lock);
  }
}

void Pool::Put(std::unique_ptr<Conn> conn, clocking::Time created) {
  std::unique_lock lock(mu_);
  clocking::Time now = clock_.Now();
  int max_idle = limits_.max_idle_conns > 0 ? limits_.max_idle_conns : kDefaultMaxIdle;
  bool keep = !closed_ && !conn->Broken() && !conn->InTransaction() && !Expired(created, now) &&
              static_cast<int>(idle_.size()) < max_idle;
  if (keep) {
    idle_.push_back(Idle{std::move(conn), created, now});
  } else {
    --open_;
  }
  // Borrowing takes the most recently returned session, so the front holds those that sat
  // longest.
  std::deque<Idle> surplus;
  if (limits_.max_idle_conns <= 0) {
    while (idle_.size() > kKeptIdle && now - idle_.front().since >= kSurplusIdleFor) {
      surplus.push_back(std::move(idle_.front()));
      idle_.pop_front();
      --open_;
    }
  }
  cv_.notify_one();
  lock.unlock();
  conn.reset();
  surplus.clear();  // closing talks to the server: not under the lock
}

void Pool::Drop(std::unique_ptr<Conn> conn) {
  {
    std::lock_guard g(mu_);
    --open_;
    cv_.notify_one();
  }
  conn.reset();
}

core::Result<Pool::Started> Pool::Start(const core::Context& ctx, std::string_view sql,
                                        const Params& args) {
  for (bool retry = false;; retry = true) {
    auto c = Borrow(ctx, retry);
    if (!c.ok()) return c.error();
    auto rows = (*c)->Exec(ctx, sql, args, tracer_.get());
    if (rows.ok()) return Started{std::move(*c), std::move(*rows)};
    // Only a statement that never left this process may run again.
    if (retry || !core::Is(rows.error(), kConnLostBeforeSend)) return rows.error();
  }
}

core::Result<int64_t> Pool::Exec(const core::Context& ctx, std::string_view sql,
                                 const Params& args) {
  auto s = Start(ctx, sql, args);
  if (!s.ok()) return s.error();
  return s->rows.Affected();
}

core::Result<Rows> Pool::Query(const core::Context& ctx, std::string_view sql, const Params& args) {
  auto s = Start(ctx, sql, args);
  if (!s.ok()) return s.error();
  return std::move(s->rows);
}

core::Error Pool::Ping(const core::Context& ctx) {
  auto c = Acquire(ctx);
  if (!c.ok()) return c.error();
  return (*c)->Exec(ctx, ";", {}, nullptr).error();
}

core::Error Pool::Close() {
  std::deque<Idle> drop;
  {
    std::lock_guard g(mu_);
    if (closed_) return {};
    closed_ = true;
    drop.swap(idle_);
    open_ -= static_cast<int>(drop.size());
    cv_.notify_all();
  }
  drop.clear();
  return {};
}

Pool::Stats Pool::stats() const {
  std::lock_guard g(mu_);
  return Stats{open_, static_cast<int>(idle_.size()), opened_total_};
}

}  // namespace database
