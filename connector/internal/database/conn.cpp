#include "connector/internal/database/conn.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <vector>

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

}  // namespace

Conn::Conn(PGconn* conn) : conn_(conn) {
  // Server notices ("relation already exists, skipping") are not errors; libpq would print
  // them on standard error.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
}

Conn::~Conn() {
  if (cancel_ != nullptr) PQfreeCancel(cancel_);
  PQfinish(conn_);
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
  PGconn* raw = PQconnectStartParams(keys.data(), values.data(), 0);
  if (raw == nullptr) return core::New("out of memory while connecting to the database");
  std::unique_ptr<Conn> conn(new Conn(raw));
  if (PQstatus(raw) == CONNECTION_BAD) {
    return core::WithCause(strx::Trim(PQerrorMessage(raw)), kUnreachable);
  }
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) {
      return core::WithCause(strx::Trim(PQerrorMessage(raw)), kUnreachable);
    }
    if (core::Error e = WaitSocket(ctx, raw, st)) return e;
    st = PQconnectPoll(raw);
  }
  if (conn->cancel_ == nullptr) conn->cancel_ = PQgetCancel(raw);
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
  core::Signal::Registration on_done = ctx.Done().OnFire([this] {
    std::array<char, 256> buf{};
    PQcancel(cancel_, buf.data(), static_cast<int>(buf.size()));
  });
  std::shared_ptr<const PGresult> last;
  core::Error err;
  while (PGresult* r = PQgetResult(conn_)) {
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

}  // namespace database
