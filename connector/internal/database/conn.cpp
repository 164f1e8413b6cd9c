#include "connector/internal/database/conn.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "connector/internal/database/backend_key.h"
#include "connector/internal/database/errors.h"
#include "pkg/strx/strx.h"

namespace database {

const core::Error kConnLostBeforeSend =
    core::New("connection to the database server was lost before the statement was sent");

namespace {

struct ResultDeleter {
  void operator()(const PGresult* r) const { PQclear(const_cast<PGresult*>(r)); }
};

std::shared_ptr<const PGresult> Own(PGresult* r) {
  return std::shared_ptr<const PGresult>(r, ResultDeleter());
}

core::Error ResultError(const PGresult* r, PGconn* conn) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (state == nullptr) return core::New(strx::Trim(PQerrorMessage(conn)));
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* constraint = PQresultErrorField(r, PG_DIAG_CONSTRAINT_NAME);
  return core::Make<PgError>(sev ? sev : "ERROR", state, msg ? msg : "",
                             constraint ? constraint : "");
}

// Waits until the socket is ready for the connection's next poll step or the context ends.
core::Error WaitSocket(const core::Context& ctx, PGconn* conn, PostgresPollingStatusType want) {
  pollfd pfd{};
  pfd.fd = PQsocket(conn);
  pfd.events = want == PGRES_POLLING_READING ? POLLIN : POLLOUT;
  for (;;) {
    if (ctx.Done().Fired()) return ctx.Err();
    int n = ::poll(&pfd, 1, 50);
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return core::New("failed to wait for the database socket");
  }
}

// Empties the wake-up counter, so that the next statement starts with nothing pending.
void DrainWake(int fd) {
  uint64_t count;
  while (::read(fd, &count, sizeof count) > 0 || errno == EINTR) {
  }
}

}  // namespace

Conn::Conn(PGconn* conn, int wake_fd) : conn_(conn), wake_fd_(wake_fd) {
  // Server notices ("relation already exists, skipping") are not errors; libpq would print
  // them on standard error.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
}

Conn::~Conn() {
  PQfinish(conn_);
  ::close(wake_fd_);
}

core::Result<std::unique_ptr<Conn>> Conn::Connect(const core::Context& ctx,
                                                  const ConnectParams& p) {
  if (ctx.Done().Fired()) return ctx.Err();
  std::string port = std::to_string(p.port);
  std::vector<const char*> keys = {"host",    "port",    "user",           "dbname",
                                   "sslmode", "options", "client_encoding"};
  std::vector<const char*> values = {p.host.c_str(), port.c_str(),
                                     p.user.c_str(), p.dbname.c_str(),
                                     "disable",      "-c TimeZone=UTC -c DateStyle=ISO",
                                     "UTF8"};
  if (!p.password.empty()) {
    keys.push_back("password");
    values.push_back(p.password.Reveal().c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // expand_dbname = 0: the database name is a name, never a connection string.
  const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) return core::New("could not make an event descriptor for a database connection");
  PGconn* raw = PQconnectStartParams(keys.data(), values.data(), 0);
  if (raw == nullptr) {
    ::close(wake_fd);
    return core::New("out of memory while connecting to the database");
  }
  std::unique_ptr<Conn> conn(new Conn(raw, wake_fd));
  if (PQstatus(raw) == CONNECTION_BAD) {
    return core::WithCause(strx::Trim(PQerrorMessage(raw)), kUnreachable);
  }
  // Declared after `conn`: the trace ends before the connection does.
  BackendKeyCapture key(raw);
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) {
      return core::WithCause(strx::Trim(PQerrorMessage(raw)), kUnreachable);
    }
    if (core::Error e = WaitSocket(ctx, raw, st)) return e;
    st = PQconnectPoll(raw);
  }
  if (std::optional<BackendKey> k = key.Key()) {
    CancelTarget t;
    t.addr_len = sizeof t.addr;
    if (::getpeername(PQsocket(raw), reinterpret_cast<sockaddr*>(&t.addr), &t.addr_len) == 0) {
      t.backend_pid = k->pid;
      t.secret_key = k->secret;
      conn->cancel_target_ = t;
    }
  }
  return conn;
}

bool Conn::Broken() const { return broken_ || PQstatus(conn_) != CONNECTION_OK; }

bool Conn::InTransaction() const { return PQtransactionStatus(conn_) != PQTRANS_IDLE; }

bool Conn::SessionEnded() const {
  // Between statements the server sends nothing; what can be read now is the notice of a
  // session the server ended (a restart, a terminated backend) or the end of the stream.
  pollfd pfd{};
  pfd.fd = PQsocket(conn_);
  if (pfd.fd < 0) return true;
  pfd.events = POLLIN | POLLRDHUP;
  int n;
  do {
    n = ::poll(&pfd, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n != 0;
}

core::Result<Rows> Conn::Exec(const core::Context& ctx, std::string_view sql, const Params& params,
                              const querylog::Logger* tracer) {
  if (tracer == nullptr) return Run(ctx, sql, params);
  std::vector<std::string> shown;  // secrets masked
  shown.reserve(params.size());
  for (const Param& p : params) shown.push_back(TraceText(p));
  querylog::QueryContextData data = tracer->TraceQueryStart(sql, std::move(shown));
  core::Result<Rows> r = Run(ctx, sql, params);
  tracer->TraceQueryEnd(ctx, data, r.error());
  return r;
}

core::Result<Rows> Conn::Run(const core::Context& ctx, std::string_view sql, const Params& params) {
  if (ctx.Done().Fired()) return ctx.Err();
  if (Broken() || SessionEnded()) {
    broken_ = true;
    return kConnLostBeforeSend;
  }
  if (params.empty() && !SingleSelect(sql)) {
    // The simple protocol: one text may hold several statements.
    std::string text(sql);
    if (!PQsendQuery(conn_, text.c_str())) return SendFailed();
    return Await(ctx);
  }
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p.value ? p.value->c_str() : nullptr);
  const int n = static_cast<int>(params.size());

  core::Error refused;
  const std::string* name = Prepared(ctx, sql, n, refused);
  if (name == nullptr) {
    if (ctx.Done().Fired()) return ctx.Err();
    // In a transaction the refusal aborted it: sent again, the text would only be told so.
    if (refused && InTransaction()) return refused;
    // Only the preparation reached the server, which changes nothing: the statement may run
    // on another connection.
    if (Broken()) return core::Wrap(kConnLostBeforeSend, strx::Trim(PQerrorMessage(conn_)));
    std::string text(sql);
    if (!PQsendQueryParams(conn_, text.c_str(), n, nullptr, values.data(), nullptr, nullptr, 0)) {
      return SendFailed();
    }
    return Await(ctx);
  }
  if (!PQsendQueryPrepared(conn_, name->c_str(), n, values.data(), nullptr, nullptr, 0)) {
    return SendFailed();
  }
  core::Result<Rows> r = Await(ctx);
  if (r.ok() || !StatementGone(r.error())) return r;
  // The server no longer has the statement as it was prepared (dropped, or its result's shape
  // changed with the schema): forget it, and outside a transaction send the text once more.
  prepared_.erase(std::string(sql));
  if (InTransaction() || Broken()) return r;
  std::string text(sql);
  if (!PQsendQueryParams(conn_, text.c_str(), n, nullptr, values.data(), nullptr, nullptr, 0)) {
    return SendFailed();
  }
  return Await(ctx);
}

const std::string* Conn::Prepared(const core::Context& ctx, std::string_view sql, int n_params,
                                  core::Error& refused) {
  const std::string text(sql);
  if (auto it = prepared_.find(text); it != prepared_.end()) return &it->second;
  if (names_made_ >= kMaxPrepared) return nullptr;
  std::string name = fmt::format("tm_{}", ++names_made_);
  if (!PQsendPrepare(conn_, name.c_str(), text.c_str(), n_params, nullptr)) {
    broken_ = true;
    return nullptr;
  }
  // A statement the server refuses to prepare is sent as it is, and fails there with the
  // server's own error (a transaction it aborted stays aborted, as it would anyway).
  if (auto made = Await(ctx); !made.ok()) {
    // The server refused it: nothing was made under that name. After a cancel or a lost
    // connection that is not known, and the name is not used again.
    if (!ctx.Done().Fired() && !Broken()) {
      --names_made_;
      refused = made.error();
    }
    return nullptr;
  }
  return &prepared_.emplace(text, std::move(name)).first->second;
}

bool Conn::SingleSelect(std::string_view sql) {
  const size_t start = sql.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || sql.find(';') != std::string_view::npos) return false;
  constexpr std::string_view kSelect = "select";
  if (sql.size() - start <= kSelect.size()) return false;
  for (size_t i = 0; i < kSelect.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(sql[start + i])) != kSelect[i]) return false;
  }
  const char next = sql[start + kSelect.size()];
  return next == ' ' || next == '\t' || next == '\r' || next == '\n' || next == '(';
}

bool Conn::StatementGone(const core::Error& err) {
  // invalid_sql_statement_name; feature_not_supported is what "cached plan must not change
  // result type" reports.
  return HasSQLState(err, "26000") || HasSQLState(err, "0A000");
}

core::Error Conn::SendFailed() {
  // libpq refused or could not write the message: the server has not received it.
  broken_ = true;
  return core::Wrap(kConnLostBeforeSend, strx::Trim(PQerrorMessage(conn_)));
}

core::Result<Rows> Conn::Await(const core::Context& ctx) {
  // From here the statement is on its way: a context that ends now cancels it on the server.
  // The thread that ends the context only wakes this one: the cancel and the wait for its
  // answer, each bounded, happen here, so that no thread that ends contexts (the timer thread,
  // a stop) ever waits for the server. (libpq's PQcancel, bounded by nothing, could not run
  // there; handing it to a thread of its own would leave a thread that a stop cannot join
  // while the server ignores it.)
  core::Signal::Registration on_done = ctx.Done().OnFire([fd = wake_fd_] {
    const uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  });
  std::optional<std::chrono::steady_clock::time_point> give_up;  // set once cancelled
  bool abandoned = false;
  bool input_lost = false;
  std::shared_ptr<const PGresult> last;
  core::Error err;
  for (;;) {
    if (!input_lost && PQisBusy(conn_)) {
      if (!give_up && ctx.Done().Fired()) give_up = CancelStatement();
      if (give_up && std::chrono::steady_clock::now() >= *give_up) {
        // No answer in time: the statement is left to the server, its session shut down (the
        // server ends it when it next talks to the client), and the connection never reused.
        ::shutdown(PQsocket(conn_), SHUT_RDWR);
        broken_ = true;
        abandoned = true;
        break;
      }
      input_lost = !WaitInput(!give_up, give_up);
      continue;
    }
    PGresult* r = PQgetResult(conn_);
    if (r == nullptr) break;
    auto owned = Own(r);
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR) {
      if (!err) err = ResultError(r, conn_);
    } else if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      // Never issued by this program; the connection cannot be reused after it.
      broken_ = true;
      if (!err) err = core::New("COPY is not supported");
      break;
    } else {
      last = std::move(owned);
    }
  }
  on_done.Reset();
  DrainWake(wake_fd_);
  if (abandoned) return ctx.Err();
  if (err) {
    if (ctx.Done().Fired()) return ctx.Err();
    // libpq's own text without a server record: the connection broke under the statement.
    if (Broken() && core::As<PgError>(err) == nullptr) {
      return core::WithCause(err.text(), kUnreachable);
    }
    return err;
  }
  return Rows(std::move(last));
}

std::chrono::steady_clock::time_point Conn::CancelStatement() {
  // Without the session's key nothing can cancel the statement: it is abandoned at once.
  if (!cancel_target_) return std::chrono::steady_clock::now();
  if (SendCancelRequest(*cancel_target_, kCancelBound)) {
    // The request may still reach the server and cancel whatever the session runs then.
    broken_ = true;
    return std::chrono::steady_clock::now();
  }
  return std::chrono::steady_clock::now() + kAnswerBound;
}

bool Conn::WaitInput(bool watch_wake, std::optional<std::chrono::steady_clock::time_point> until) {
  std::array<pollfd, 2> fds{};
  fds[0].fd = PQsocket(conn_);
  fds[0].events = POLLIN;
  fds[1].fd = watch_wake ? wake_fd_ : -1;  // a negative descriptor is not watched
  fds[1].events = POLLIN;
  int timeout = -1;
  if (until) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
    timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
  }
  if (fds[0].fd < 0) return false;
  const int n = ::poll(fds.data(), fds.size(), timeout);
  if (n < 0 && errno != EINTR) return false;
  if (n <= 0) return true;
  if (fds[1].revents != 0) DrainWake(wake_fd_);
  if (fds[0].revents != 0) return PQconsumeInput(conn_) != 0;
  return true;
}

}  // namespace database
