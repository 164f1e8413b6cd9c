#include "connector/internal/database/pool.h"

#include <optional>

#include "connector/internal/database/errors.h"

namespace database {

namespace {
constexpr int kDefaultMaxIdle = 2;
}

PooledConn& PooledConn::operator=(PooledConn&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

PooledConn::~PooledConn() { Release(); }

void PooledConn::Release() {
  if (conn_ && pool_) pool_->Put(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

std::shared_ptr<Pool> Pool::Create(ConnectParams params, PoolLimits limits,
                                   std::shared_ptr<const querylog::Logger> tracer) {
  return std::shared_ptr<Pool>(new Pool(std::move(params), limits, std::move(tracer)));
}

Pool::Pool(ConnectParams params, PoolLimits limits, std::shared_ptr<const querylog::Logger> tracer)
    : params_(std::move(params)), limits_(limits), tracer_(std::move(tracer)) {}

Pool::~Pool() { (void)Close(); }

bool Pool::Expired(const Conn& c, std::chrono::steady_clock::time_point now) const {
  return limits_.max_conn_lifetime.count() > 0 && now - c.created() >= limits_.max_conn_lifetime;
}

core::Result<PooledConn> Pool::Acquire(const core::Context& ctx) {
  // Declared before the lock: it is reset only after the lock is released, since its
  // callback takes the same mutex.
  std::optional<core::Signal::Registration> on_done;
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return kDatabaseClosed;
    if (ctx.Done().Fired()) return ctx.Err();
    auto now = std::chrono::steady_clock::now();
    while (!idle_.empty()) {
      Idle it = std::move(idle_.back());
      idle_.pop_back();
      bool idle_too_long =
          limits_.max_idle_lifetime.count() > 0 && now - it.since >= limits_.max_idle_lifetime;
      if (idle_too_long || Expired(*it.conn, now) || it.conn->Broken()) {
        --open_;
        lock.unlock();
        it.conn.reset();  // closing talks to the server: not under the lock
        lock.lock();
        continue;
      }
      return PooledConn(shared_from_this(), std::move(it.conn));
    }
    if (limits_.max_open_conns <= 0 || open_ < limits_.max_open_conns) {
      ++open_;
      ++opened_total_;
      lock.unlock();
      auto conn = Conn::Connect(ctx, params_);
      lock.lock();
      if (!conn.ok()) {
        --open_;
        cv_.notify_one();
        return conn.error();
      }
      return PooledConn(shared_from_this(), std::move(*conn));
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

void Pool::Put(std::unique_ptr<Conn> conn) {
  std::unique_lock lock(mu_);
  int max_idle = limits_.max_idle_conns > 0 ? limits_.max_idle_conns : kDefaultMaxIdle;
  bool keep = !closed_ && !conn->Broken() && !conn->InTransaction() &&
              !Expired(*conn, std::chrono::steady_clock::now()) &&
              static_cast<int>(idle_.size()) < max_idle;
  if (keep) {
    idle_.push_back(Idle{std::move(conn), std::chrono::steady_clock::now()});
  } else {
    --open_;
  }
  cv_.notify_one();
  lock.unlock();
  conn.reset();
}

core::Result<int64_t> Pool::Exec(const core::Context& ctx, std::string_view sql,
                                 const Params& args) {
  auto c = Acquire(ctx);
  if (!c.ok()) return c.error();
  auto rows = (*c)->Exec(ctx, sql, args, tracer_.get());
  if (!rows.ok()) return rows.error();
  return rows->Affected();
}

core::Result<Rows> Pool::Query(const core::Context& ctx, std::string_view sql, const Params& args) {
  auto c = Acquire(ctx);
  if (!c.ok()) return c.error();
  return (*c)->Exec(ctx, sql, args, tracer_.get());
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
    open_ -= static_cast<int>(idle_.size());
    drop.swap(idle_);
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
