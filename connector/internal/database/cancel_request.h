// The server-side cancel of a running statement, sent by this process itself on a non-blocking
// socket, so that it takes no longer than the caller allows whatever the server does.
//
// libpq's PQcancel has no time-out: it connects to the server's main process, sends the request
// and waits for that process to close the connection. A server whose main process does not run
// (stopped, swapped out, overloaded) accepts the connect in the kernel and never closes it, and
// the caller waits as long. The request itself is 16 bytes (its length, the cancel code, the
// backend's process id and its secret key) sent to the address the session is connected to.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>

#include "pkg/core/result.h"

namespace database {

// Where and for whom a cancel request goes: the server's address (the peer of the session's
// socket) and the session's backend process id and secret key.
struct CancelTarget {
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  int32_t backend_pid = 0;
  int32_t secret_key = 0;
};

// Sends the cancel request and waits, for at most `bound` in all, until the server closes the
// connection, which it does once it has passed the request on to the backend. An error means
// the request may not have reached the backend, or may still reach it later.
core::Error SendCancelRequest(const CancelTarget& target, std::chrono::milliseconds bound);

}  // namespace database
