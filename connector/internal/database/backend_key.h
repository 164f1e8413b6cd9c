// Learns a session's cancel key while the session starts.
//
// The server sends the backend's process id and secret key (BackendKeyData) once, while the
// session starts. libpq 15 keeps the key to itself: it is used only by PQcancel, which cannot
// be bounded in time (cancel_request.h). Its public message trace shows the message, so the
// trace is switched on for the start alone, into a sink that keeps nothing but that one line;
// what else the start exchanges is dropped as it comes (a password message among it) and the
// line buffer is wiped. The key found is used only when the process id traced with it is the
// one libpq reports for the session.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

// libpq's connection type, declared as libpq-fe.h does.
typedef struct pg_conn PGconn;

namespace database {

struct BackendKey {
  int32_t pid = 0;
  int32_t secret = 0;
};

class BackendKeyCapture {
 public:
  // Starts tracing `conn`'s messages; call right after the connect was started.
  explicit BackendKeyCapture(PGconn* conn);
  // Stops the trace.
  ~BackendKeyCapture();
  BackendKeyCapture(const BackendKeyCapture&) = delete;
  BackendKeyCapture& operator=(const BackendKeyCapture&) = delete;

  // The key, once the session is established; nullopt when it was not seen or does not belong
  // to the session's backend.
  std::optional<BackendKey> Key() const;

 private:
  struct Sink;
  static ssize_t Write(void* cookie, const char* buf, size_t size);

  PGconn* conn_;
  std::unique_ptr<Sink> sink_;
  FILE* file_ = nullptr;
};

}  // namespace database
