// One libpq connection (RAII). Statements are context-aware: when the context ends while a
// statement runs, the statement is cancelled on the server and the call returns the context's
// error. Ending a context never waits for the server: the thread that ends it (a timer's, a
// stop's) only wakes the one that waits for the statement, which sends the cancel with a bound
// of its own (kCancelBound) and then gives the server kAnswerBound to answer. A statement not
// answered by then is abandoned: its connection is shut down and never used again. A
// connection being opened ends when its context ends, too. So a statement whose context ended
// returns within kCancelBound + kAnswerBound whatever the server does.
//
// A statement with parameters, and a single SELECT without (the reads that the control API
// repeats, a listing say), is prepared on the server the first time the connection runs its
// text, and from then on only bound and executed, so that the server parses and plans it once
// per connection rather than at every call. Other texts without parameters (a batch of
// statements, a transaction's BEGIN) go by the simple protocol. At most kMaxPrepared texts are
// prepared per connection (texts built at run time cannot fill the server's memory); the rest are
// sent as unnamed statements, as every statement was before.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "connector/internal/database/cancel_request.h"
#include "connector/internal/database/param.h"
#include "connector/internal/database/querylog/logger.h"
#include "connector/internal/database/rows.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/core/secret.h"

// libpq's connection type, declared as libpq-fe.h does.
typedef struct pg_conn PGconn;

namespace database {

// Connection parameters, passed to libpq as separate keyword/value pairs, so that no value
// can add or change another parameter.
struct ConnectParams {
  std::string host;
  int port = 0;
  std::string user;
  core::Secret password;
  std::string dbname;
};

// The connection turned out broken before a statement was sent: nothing of the statement
// reached the server, so it may be run again on another connection.
extern const core::Error kConnLostBeforeSend;

class Conn {
 public:
  static core::Result<std::unique_ptr<Conn>> Connect(const core::Context& ctx,
                                                     const ConnectParams& params);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one statement (with parameters) or a batch of statements (without), traced when
  // `tracer` is set. Fails with kConnLostBeforeSend, sending nothing, when the server has
  // already ended the session (its socket is readable or closed while no statement runs).
  core::Result<Rows> Exec(const core::Context& ctx, std::string_view sql, const Params& params,
                          const querylog::Logger* tracer);

  // True once the connection is unusable (lost, or left in an unknown state).
  bool Broken() const;
  // True while a transaction is open or failed on this connection.
  bool InTransaction() const;

  static constexpr int kMaxPrepared = 256;
  // How long a cancel request may take to reach the server and be confirmed.
  static constexpr std::chrono::milliseconds kCancelBound{1000};
  // How long a statement whose cancel was confirmed may still take to answer.
  static constexpr std::chrono::milliseconds kAnswerBound{1000};

 private:
  Conn(PGconn* conn, int wake_fd);
  core::Result<Rows> Run(const core::Context& ctx, std::string_view sql, const Params& params);
  // The name under which `sql` is prepared on this connection, preparing it when it is new;
  // nullptr when it is not (the limit is reached, or the server refused it: `refused` then
  // holds the server's error).
  const std::string* Prepared(const core::Context& ctx, std::string_view sql, int n_params,
                              core::Error& refused);
  // Waits for the results of the statement sent and returns the last.
  core::Result<Rows> Await(const core::Context& ctx);
  // Sends the cancel of the running statement; returns until when its answer is waited for.
  std::chrono::steady_clock::time_point CancelStatement();
  // Waits until the socket has input, the context's end wakes this thread (`watch_wake`) or
  // `until` passes; false when the input could not be read (the connection broke).
  bool WaitInput(bool watch_wake, std::optional<std::chrono::steady_clock::time_point> until);
  core::Error SendFailed();
  static bool StatementGone(const core::Error& err);
  // One SELECT without parameters: nothing but blanks before the keyword and no ";" (a text
  // with one in a literal goes by the simple protocol, as any batch does).
  static bool SingleSelect(std::string_view sql);
  bool SessionEnded() const;

  PGconn* conn_;
  // Written by the thread that ends a statement's context; read by the one that waits for the
  // statement.
  int wake_fd_;
  std::optional<CancelTarget> cancel_target_;  // empty: the session's cancel key is unknown
  bool broken_ = false;
  std::unordered_map<std::string, std::string> prepared_;  // statement text -> its name
  int names_made_ = 0;
};

}  // namespace database
