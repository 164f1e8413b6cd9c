// Transport: sends requests over libcurl. One transport owns one multi handle, its connection
// cache and one worker thread that drives every transfer; requests of one transport reuse
// its connections. A transfer ends promptly when its request's context ends.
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
  // The worker thread starts here and is joined when the last user lets go.
  static std::shared_ptr<Transport> Create(TransportOptions options = {});
  virtual ~Transport() = default;

  // Sends the request and returns as soon as the response's header has arrived; the body is
  // streamed from the connection while the caller reads it.
  virtual core::Result<ResponsePtr> RoundTrip(const Request& req) = 0;
};

// The transport as the innermost stage of a chain; the sender keeps the transport alive.
Sender AsSender(std::shared_ptr<Transport> transport);

}  // namespace httpc
