// The control API's registration listing over its Unix socket, through the whole chain: the
// control-API unit's server with its middlewares (request id, request lines logged at info
// through the daemon's log path, metrics), the router, the JSON adapter, the registration
// controller and the database (10 registered rows, each with its two client secrets stored
// encrypted, on the PostgreSQL named by TETHERMILL_TEST_PG; skipped without it). The baseline,
// measured in the same run and in turn with it: a bare Unix-socket server of this file
// (accept, read a request, write the answer) that answers the very bytes the chain answered;
// and a second one that, before it answers the same bytes, reads the same rows with one
// prepared statement on a bare libpq connection of its own: the least a listing that reads the
// database can cost. Each run sends a fixed number of requests over 1 or 32 kept-alive
// connections of clients of this file and reports the p50, p99 and mean latency of a request
// (over 32 connections the mean is 32 over the throughput: a server that serves some
// connections in bursts while others wait shows a low p50 beside a high mean and p99); the
// chain's runs also report the growth of the process's resident set over the run. The run ends
// with the pair-by-pair ratios of p50 (goal: at most 2), p99 and mean against the baselines, and
// with the resident set's growth over all of the chain's runs (goal: at most 2 MiB), from the
// start of its first run to after its last, once its connections have closed and again once
// its idle worker threads have ended (the server ends them after server::WorkerPool::kKeepIdle;
// the idle database sessions stay, as the pool keeps them). So that the growth is the servers'
// and not the load generator's, the client threads allocate nothing (they would each take an
// allocator arena that keeps what it got) and the bare servers' threads are joined as they
// end. The process limits its allocator arenas as the daemon does at start
// (exe::LimitAllocatorArenas).
//
// With --churn_seconds=N it measures only the control socket under churn beyond its connection
// cap (32): 64 client threads each connect, GET one registration, read the answer and close,
// again and again for N seconds; it reports the share of tries answered, refused with 503 and
// closed without an answer (goal: none), and the tries per second.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/daemon_log.h"
#include "bench/paired.h"
#include "connector/internal/database/migrations/apply.h"
#include "connector/internal/database/open.h"
#include "connector/internal/database/repository/repository.h"
#include "connector/internal/exe/arenas.h"
#include "connector/internal/logic/model.h"
#include "connector/internal/unit/ctrlapiunit/ctrlapiunit.h"
#include "pkg/clocking/clock.h"
#include "pkg/http/server/worker_pool.h"
#include "testing/pg/temp_database.h"
#include "testing/temp_dir.h"
#include "testing/unit_env.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 10;
constexpr int kRequests = 3200;  // per run, shared out evenly over the connections
constexpr int kRounds = 5;
const std::string kRequest =
    "GET /api/zarn-velt-connector/v1/registrations HTTP/1.1\r\nHost: x\r\n\r\n";

long RSSKiB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int ConnectUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A kept-alive client: one request at a time, answers framed by their Content-Length. Its
// buffer is reserved when it is made, so that an exchange allocates nothing: the client
// threads then take no allocator arena of their own, and the resident set the chain's runs
// report is the servers' memory, not the load generator's.
class Client {
 public:
  explicit Client(const std::string& path) : fd_(ConnectUnix(path)) { buf_.reserve(kBuffer); }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return fd_ >= 0; }

  // One exchange: the whole answer (head and body), valid until the next exchange; false when
  // the exchange failed.
  bool Exchange(std::string_view& answer) {
    buf_.erase(0, consumed_);
    consumed_ = 0;
    if (!WriteAll(fd_, kRequest)) return false;
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    head_end += 4;
    const size_t length = ContentLength(std::string_view(buf_).substr(0, head_end));
    while (buf_.size() < head_end + length) {
      if (!Fill()) return false;
    }
    consumed_ = head_end + length;
    answer = std::string_view(buf_).substr(0, consumed_);
    return true;
  }

  // The whole answer; empty when the exchange failed.
  std::string Get() {
    std::string_view answer;
    return Exchange(answer) ? std::string(answer) : std::string();
  }

 private:
  static constexpr size_t kBuffer = 64 * 1024;

  bool Fill() {
    char chunk[16384];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  static size_t ContentLength(std::string_view head) {
    static constexpr std::string_view kName = "\r\ncontent-length:";
    for (size_t at = 0; at + kName.size() <= head.size(); ++at) {
      if (strncasecmp(head.data() + at, kName.data(), kName.size()) == 0) {
        return std::strtoul(head.data() + at + kName.size(), nullptr, 10);
      }
    }
    return 0;
  }

  int fd_;
  std::string buf_;
  size_t consumed_ = 0;  // the bytes of the last answer, dropped by the next exchange
};

// The baseline server: accepts on its socket, a thread per connection reads each request's
// head and writes the fixed answer, until the client closes. The threads are detached and
// close their connection as they end, so that an ended thread's stack is not kept until the
// server goes (it would count in the chain's resident set).
class BareServer {
 public:
  // With `conninfo`, every connection's thread opens its own libpq connection and reads the
  // registration rows with one prepared statement before each answer.
  BareServer(std::string path, std::string answer, std::string conninfo = {})
      : path_(std::move(path)), answer_(std::move(answer)), conninfo_(std::move(conninfo)) {
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 128) != 0) {
      return;
    }
    reaper_ = std::thread([this] { ReapLoop(); });
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~BareServer() {
    stopping_ = true;
    if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : conns_) shutdown(fd, SHUT_RDWR);
      reap_all_ = true;
      ended_.notify_all();
    }
    if (reaper_.joinable()) reaper_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    unlink(path_.c_str());
  }
  BareServer(const BareServer&) = delete;
  BareServer& operator=(const BareServer&) = delete;

  bool ok() const { return acceptor_.joinable(); }
  const std::string& path() const { return path_; }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard<std::mutex> lock(mu_);
      conns_.push_back(fd);
      const int id = next_id_++;
      threads_.emplace(id, std::thread([this, fd, id] {
                         Serve(fd);
                         Ended(fd, id);
                       }));
    }
  }

  // A connection's thread closes its descriptor and hands itself to the reaper as it ends.
  void Ended(int fd, int id) {
    std::lock_guard<std::mutex> lock(mu_);
    conns_.erase(std::find(conns_.begin(), conns_.end(), fd));
    close(fd);
    done_.push_back(id);
    ended_.notify_all();
  }

  // Joins each connection's thread once it has ended, so that its stack goes with it; after
  // the destructor's call, until every thread has ended.
  void ReapLoop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ended_.wait(lock, [this] { return !done_.empty() || (reap_all_ && threads_.empty()); });
      if (done_.empty()) return;
      const int id = done_.back();
      done_.pop_back();
      auto node = threads_.extract(id);
      lock.unlock();
      node.mapped().join();
      lock.lock();
    }
  }

  void Serve(int fd) {
    std::unique_ptr<PGconn, decltype(&PQfinish)> pg(nullptr, &PQfinish);
    if (!conninfo_.empty()) {
      pg.reset(PQconnectdb(conninfo_.c_str()));
      if (PQstatus(pg.get()) != CONNECTION_OK) return;
      PGresult* prepared = PQprepare(
          pg.get(), "list", "SELECT * FROM registrations ORDER BY created_at DESC", 0, nullptr);
      const bool ok = PQresultStatus(prepared) == PGRES_COMMAND_OK;
      PQclear(prepared);
      if (!ok) return;
    }
    std::string buf;
    char chunk[4096];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;  // the descriptor is closed by Ended
        buf.append(chunk, static_cast<size_t>(n));
      }
      buf.erase(0, end + 4);
      if (pg && !ReadRows(pg.get())) return;
      if (!WriteAll(fd, answer_)) return;
    }
  }

  // The rows, each value touched, as a listing must read them.
  static bool ReadRows(PGconn* pg) {
    PGresult* res = PQexecPrepared(pg, "list", 0, nullptr, nullptr, nullptr, 0);
    const bool ok = PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == kRows;
    size_t bytes = 0;
    for (int r = 0; ok && r < PQntuples(res); ++r) {
      for (int c = 0; c < PQnfields(res); ++c) bytes += std::strlen(PQgetvalue(res, r, c));
    }
    benchmark::DoNotOptimize(bytes);
    PQclear(res);
    return ok;
  }

  std::string path_;
  std::string answer_;
  std::string conninfo_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable ended_;
  std::vector<int> conns_;              // open connections, each served by a thread of its own
  std::map<int, std::thread> threads_;  // by id: the connections' threads not joined yet
  std::vector<int> done_;               // ids of ended threads for the reaper to join
  int next_id_ = 0;
  bool reap_all_ = false;  // the destructor waits for every thread
  std::thread reaper_;
};

// A migrated database with the registration rows, the control-API unit serving on its socket
// and the bare server answering what the unit answered to the listing.
class Fixture {
 public:
  static Fixture* Get() {
    if (!instance_) {
      if (!tmtest::PgAvailable()) return nullptr;
      instance_.reset(new Fixture());
    }
    return instance_->error_.empty() ? instance_.get() : nullptr;
  }
  static const char* Error() {
    return instance_ ? instance_->error_.c_str()
                     : "TETHERMILL_TEST_PG is not set or the server is not reachable";
  }
  static void Reset() { instance_.reset(); }

  ~Fixture() {
    bare_.reset();
    bare_query_.reset();
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
    if (closer_) (void)(*closer_)();
    if (pool_) (void)pool_->Close();
  }

  const std::string& unit_socket() const { return socket_; }
  // The id of one of the registration rows.
  const std::string& one_registration() const { return one_registration_; }
  const BareServer& bare() const { return *bare_; }
  const BareServer& bare_query() const { return *bare_query_; }

 private:
  Fixture() { error_ = Start(); }

  std::string Start() {
    auto db = tmtest::TempDatabase::Create();
    if (!db.ok()) return db.error().text();
    db_ = std::move(*db);
    const core::Context ctx = core::Context::Background();
    // The pool's limits of the shipped configuration (deploy/config.yaml), so that 32
    // connections show whether requests queue for its sessions.
    database::Options opts = db_->Options();
    opts.max_open_conns = 10;
    opts.max_idle_conns = 10;
    auto pool = database::Open(ctx, opts, false);
    if (!pool.ok()) return pool.error().text();
    pool_ = *pool;
    if (core::Error err = migrations::ApplyMigrations(ctx, pool_, migrations::Direction::kUp)) {
      return err.text();
    }
    const database::SecretKeys keys{opts.client_secret_key, opts.oidc_client_secret_key};
    repo_ = std::make_shared<repository::Repository>(
        pool_, database::TxManager(pool_, database::TxOptions{2, false}), keys);
    auto model = logic::NewModel(pool_, database::TxOptions{2, false}, keys);
    for (int i = 0; i < kRows; ++i) {
      logic::RegistrationParams params;
      params.datacenter_url = "https://dc-" + std::to_string(i) + ".example";
      params.registration_name = "registration-" + std::to_string(i);
      auto reg = model->Registrations()->Create(ctx, params);
      if (!reg.ok()) return reg.error().text();
      one_registration_ = reg->uuid.String();
      // A registered row holds its credentials as the registration stores them: the cloud's
      // client and the SSO setup's OIDC client, their secrets encrypted.
      const std::string n = std::to_string(i);
      if (core::Error err = model->Registrations()->UpdateRMXRegistration(
              ctx, reg->uuid, uuidx::UUID::NewV4(), "zvc-client-" + n,
              core::Secret("zvc-client-secret-" + n + "-0123456789abcdef"))) {
        return err.text();
      }
      if (core::Error err = model->Registrations()->UpdateOIDCClientCredentials(
              ctx, reg->uuid, "oidc-client-" + n,
              core::Secret("oidc-client-secret-" + n + "-0123456789abcdef"))) {
        return err.text();
      }
      if (core::Error err = model->Registrations()->UpdateStatus(
              ctx, reg->uuid, logic::RegistrationStatus::kRegistered)) {
        return err.text();
      }
    }

    auto env = std::make_shared<tmtest::UnitEnv>();
    socket_ = dir_.path() + "/run/ctl.sock";
    env->cfg.connector_ctl.socket = socket_;
    env->info.name = "tethermill";
    env->info.version = "0.0.0";
    env->info.build_number = "0";
    ctrlapiunit::Domain d;
    d.env = env;
    d.hcb = httpcx::ClientBuilder(clocking::Real());
    d.event_bus = eventbus::New();
    d.model = model;
    d.db = repo_;
    d.config_store =
        std::shared_ptr<database::ZarnVeltConfigStore>(repo_, &repo_->ZarnVeltConfigStore());

    const core::Context log_ctx = log_.Context();
    auto created = ctrlapiunit::NewFactory(std::move(d))(log_ctx);
    if (!created.ok()) return created.error().text();
    closer_ = created->closer;
    auto [run_ctx, cancel] = core::WithCancel(log_ctx);
    cancel_ = cancel;
    runner_ = std::thread([job = created->job, run_ctx = run_ctx] { (void)job(run_ctx); });

    // The server is up once its socket takes a connection and answers.
    std::string answer;
    for (auto until = Clock::now() + 10s; answer.empty() && Clock::now() < until;) {
      Client c(socket_);
      if (c.ok()) answer = c.Get();
      if (answer.empty()) std::this_thread::sleep_for(10ms);
    }
    if (answer.rfind("HTTP/1.1 200", 0) != 0) return "the unit did not answer the listing";
    bare_ = std::make_unique<BareServer>(dir_.path() + "/bare.sock", answer);
    if (!bare_->ok()) return "the bare server did not start";
    bare_query_ =
        std::make_unique<BareServer>(dir_.path() + "/bare-query.sock", answer,
                                     "host=" + opts.host + " port=" + std::to_string(opts.port) +
                                         " user=" + opts.username + " dbname=" + opts.name);
    if (!bare_query_->ok()) return "the bare server with its query did not start";
    return {};
  }

  static inline std::unique_ptr<Fixture> instance_;

  std::string error_;
  std::string one_registration_;
  tmtest::TempDir dir_;
  std::unique_ptr<tmtest::TempDatabase> db_;
  std::shared_ptr<database::Pool> pool_;
  std::shared_ptr<repository::Repository> repo_;
  benchlog::DaemonLogPath log_{logcore::Level::kInfo};
  std::string socket_;
  std::optional<iox::CloseFunc> closer_;
  core::CancelFunc cancel_;
  std::thread runner_;
  std::unique_ptr<BareServer> bare_;
  std::unique_ptr<BareServer> bare_query_;
};

// The resident set at the start of the chain's first run and at the end of its last.
long first_chain_rss = -1;
long last_chain_rss = -1;

// `kRequests` requests over `conns` connections, each its own client thread; the iteration's
// time is the wall time of all of them, the counters the latency of one request.
void RunRequests(benchmark::State& state, const std::string& path, int conns, bool chain) {
  const long rss_before = RSSKiB();
  if (chain && first_chain_rss < 0) first_chain_rss = rss_before;
  std::vector<std::vector<double>> latencies(conns);
  std::atomic<int> failures{0};
  for (auto _ : state) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < conns; ++i) clients.push_back(std::make_unique<Client>(path));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < conns; ++i) {
      latencies[i].reserve(kRequests / conns);  // here: the client threads allocate nothing
      threads.emplace_back([&, i] {
        Client& c = *clients[i];
        std::vector<double>& mine = latencies[i];
        ++ready;
        while (!go) std::this_thread::yield();
        for (int n = 0; n < kRequests / conns; ++n) {
          const auto start = Clock::now();
          std::string_view answer;
          const bool answered = c.Exchange(answer);
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
          if (!answered || answer.substr(0, 12) != "HTTP/1.1 200") {
            ++failures;
            return;
          }
        }
      });
    }
    while (ready < conns) std::this_thread::yield();
    const auto start = Clock::now();
    go = true;
    for (std::thread& t : threads) t.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  if (failures > 0) {
    state.SkipWithError("a request failed (connection refused, closed or not 200)");
    return;
  }
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  state.counters["p50_us"] = all[all.size() / 2];
  state.counters["p99_us"] = all[all.size() * 99 / 100];
  double sum = 0;
  for (double l : all) sum += l;
  state.counters["mean_us"] = sum / static_cast<double>(all.size());
  state.SetItemsProcessed(static_cast<int64_t>(all.size()));
  if (chain) {
    last_chain_rss = RSSKiB();
    state.counters["rss_growth_kib"] = static_cast<double>(last_chain_rss - rss_before);
  }
}

bool Skip(benchmark::State& state, Fixture* f) {
  if (f != nullptr) return false;
  state.SkipWithError(Fixture::Error());
  return true;
}

void BM_Chain(benchmark::State& state, int conns) {
  Fixture* f = Fixture::Get();
  if (Skip(state, f)) return;
  RunRequests(state, f->unit_socket(), conns, true);
}

void BM_BareUnixServer(benchmark::State& state, int conns) {
  Fixture* f = Fixture::Get();
  if (Skip(state, f)) return;
  RunRequests(state, f->bare().path(), conns, false);
}

void BM_BareUnixServerWithQuery(benchmark::State& state, int conns) {
  Fixture* f = Fixture::Get();
  if (Skip(state, f)) return;
  RunRequests(state, f->bare_query().path(), conns, false);
}

// How one try of a churning client ended.
enum class ChurnEnd { kAnswered, kRefused, kClosedUnanswered };

// Connects, sends `request`, reads one answer (its head and the body its Content-Length
// announces) and closes. A send that fails (the server closed meanwhile) still reads what the
// server wrote.
ChurnEnd ChurnTry(const std::string& path, const std::string& request) {
  const int fd = ConnectUnix(path);
  if (fd < 0) return ChurnEnd::kClosedUnanswered;
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buf[8192];
  size_t got = 0;
  size_t head_end = std::string_view::npos;
  size_t length = 0;
  ChurnEnd end = ChurnEnd::kClosedUnanswered;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) break;
    const ssize_t n = recv(fd, buf + got, sizeof buf - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    const std::string_view text(buf, got);
    if (head_end == std::string_view::npos) {
      head_end = text.find("\r\n\r\n");
      if (head_end == std::string_view::npos) {
        if (got == sizeof buf) break;
        continue;
      }
      head_end += 4;
      static constexpr std::string_view kName = "\r\ncontent-length:";
      for (size_t at = 0; at + kName.size() <= head_end; ++at) {
        if (strncasecmp(buf + at, kName.data(), kName.size()) == 0) {
          length = std::strtoul(buf + at + kName.size(), nullptr, 10);
          break;
        }
      }
    }
    if (got >= head_end + length || got == sizeof buf) {
      end = text.substr(0, 12) == "HTTP/1.1 503" ? ChurnEnd::kRefused : ChurnEnd::kAnswered;
      break;
    }
  }
  close(fd);
  return end;
}

// Args: the clients, the seconds.
void BM_ChurnOverTheCap(benchmark::State& state) {
  Fixture* f = Fixture::Get();
  if (Skip(state, f)) return;
  const int clients = static_cast<int>(state.range(0));
  const auto duration = std::chrono::seconds(state.range(1));
  const std::string request = "GET /api/zarn-velt-connector/v1/registrations/" +
                              f->one_registration() + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::atomic<long> ends[3] = {0, 0, 0};
  for (auto _ : state) {
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&] {
        while (Clock::now() - start < duration) {
          ++ends[static_cast<int>(ChurnTry(f->unit_socket(), request))];
        }
      });
    }
    for (std::thread& t : threads) t.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  const double tries = static_cast<double>(ends[0] + ends[1] + ends[2]);
  state.counters["tries"] = tries;
  state.counters["tries_per_s"] = tries / static_cast<double>(duration.count());
  state.counters["answered_pct"] = tries > 0 ? 100.0 * static_cast<double>(ends[0]) / tries : 0;
  state.counters["refused_503_pct"] = tries > 0 ? 100.0 * static_cast<double>(ends[1]) / tries : 0;
  state.counters["closed_unanswered_pct"] =
      tries > 0 ? 100.0 * static_cast<double>(ends[2]) / tries : 0;
}

// The names carry the number of connections: the pairs are matched by name.
std::string Name(const char* bench, int conns) {
  return std::string(bench) + "_" + std::to_string(conns) + "conn";
}

void RegisterRound() {
  for (int conns : {1, 32}) {
    for (auto [name, fn] : {std::pair{"BM_BareUnixServer", &BM_BareUnixServer},
                            std::pair{"BM_BareUnixServerWithQuery", &BM_BareUnixServerWithQuery},
                            std::pair{"BM_Chain", &BM_Chain}}) {
      benchmark::RegisterBenchmark(Name(name, conns).c_str(), fn, conns)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  exe::LimitAllocatorArenas();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--churn_seconds=", 0) != 0) continue;
    const long seconds = std::max(1L, std::atol(arg.c_str() + 16));
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RegisterBenchmark("BM_ChurnOverTheCap", BM_ChurnOverTheCap)
        ->Args({64, seconds})
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Fixture::Reset();
    return 0;
  }
  using benchpair::Figure;
  std::vector<benchpair::Pair> pairs;
  for (int conns : {1, 32}) {
    const std::string m = Name("BM_Chain", conns);
    const std::string b = Name("BM_BareUnixServer", conns);
    const std::string q = Name("BM_BareUnixServerWithQuery", conns);
    pairs.push_back({m, b, Figure::kCounter, "<= 2", "p50_us"});
    pairs.push_back({m, b, Figure::kCounter, "", "p99_us"});
    pairs.push_back({q, b, Figure::kCounter, "", "p50_us"});
    pairs.push_back({m, q, Figure::kCounter, "<= 2", "p50_us"});
    pairs.push_back({m, q, Figure::kCounter, "", "p99_us"});
    pairs.push_back({m, q, Figure::kCounter, "", "mean_us"});
  }
  const int rc = benchpair::Main(argc, argv, kRounds, pairs, RegisterRound);
  if (first_chain_rss >= 0 && last_chain_rss >= 0) {
    // The server learns of the closes and gives memory back on its own thread.
    std::this_thread::sleep_for(200ms);
    const long closed = RSSKiB();
    std::this_thread::sleep_for(server::WorkerPool::kKeepIdle + 1s);
    const long idle = RSSKiB();
    std::printf(
        "resident set over the chain's runs: %ld KiB at the start of the first; once the "
        "connections of the last closed %ld KiB (growth %ld KiB), once its workers ended %ld "
        "KiB (growth %ld KiB; goal <= 2048)\n",
        first_chain_rss, closed, closed - first_chain_rss, idle, idle - first_chain_rss);
  }
  Fixture::Reset();
  return rc;
}
