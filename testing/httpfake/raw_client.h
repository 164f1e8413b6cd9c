// RawClient: a minimal HTTP/1.1 client on a plain socket for tests that must see exactly what
// a server sends (or fails to send): status, headers, body, and when the connection ends.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/core/result.h"
#include "pkg/http/server/headers.h"

namespace httpfake {

struct RawResponse {
  int status = 0;
  server::Headers headers;
  std::string body;
};

class RawClient {
 public:
  static core::Result<RawClient> ConnectTcp(int port, std::string_view host = "127.0.0.1");
  static core::Result<RawClient> ConnectUnix(const std::string& path);

  RawClient(RawClient&& other) noexcept;
  RawClient& operator=(RawClient&& other) noexcept;
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient();

  bool Send(std::string_view bytes);
  // Sends "<method> <target> HTTP/1.1" with Host, the extra header lines (each ending in
  // "\r\n") and Content-Length when there is a body.
  bool SendRequest(std::string_view method, std::string_view target, std::string_view body = {},
                   std::string_view extra_headers = {});
  void ShutdownWrite();

  enum class Body { kFramed, kNone };
  // Reads one response (interim 1xx answers skipped); the body is framed by Content-Length,
  // chunked encoding, or the end of the connection; kNone reads no body (answers to HEAD).
  // An error when the connection ends before a whole response arrived or time runs out.
  core::Result<RawResponse> ReadResponse(
      std::chrono::milliseconds timeout = std::chrono::seconds(5), Body body = Body::kFramed);
  // Everything that arrives until the server closes the connection; an error on time-out.
  core::Result<std::string> ReadUntilClose(
      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the server closes (or resets) the connection within the time.
  bool WaitClosed(std::chrono::milliseconds timeout);

 private:
  explicit RawClient(int fd) : fd_(fd) {}
  // Appends what arrives to buffer_; 0 at the end of the connection, -1 on time-out.
  int Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
};

}  // namespace httpfake
