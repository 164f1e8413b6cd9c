// Transport: sends requests over libcurl. Each transfer runs on the thread that waits for it
// (the caller of RoundTrip, then the reader of the body), on a multi handle taken from the
// transport's pool, so that nothing is handed to another thread on the way; sequential
// requests of one transport reuse one connection. A transfer ends promptly when its request's
// context ends: the context's callback wakes the waiting thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/core/result.h"
#include "pkg/http/httpc/middleware.h"
#include "pkg/http/httpc/request.h"

namespace httpc {

struct TransportOptions {
  // Server certificates are not verified (test clusters with self-signed certificates).
  bool insecure = false;
  // Time limit of one connection set-up (TCP and TLS); zero: the library's default.
  std::chrono::milliseconds connect_timeout{60000};
  // Extra certificate authorities (PEM file); empty: the system's store only.
  std::string ca_file;
};

class Transport {
 public:
  static std::shared_ptr<Transport> Create(TransportOptions options = {});
  virtual ~Transport() = default;

  // Sends the request and returns as soon as the response's header has arrived; the body is
  // streamed from the connection while the caller reads it.
  virtual core::Result<ResponsePtr> RoundTrip(const Request& req) = 0;
};

// The transport as the innermost stage of a chain; the sender keeps the transport alive.
Sender AsSender(std::shared_ptr<Transport> transport);

}  // namespace httpc
