// Response: what a handler answers. The server sets Content-Length from the body.
#pragma once

#include <functional>
#include <string>

#include "pkg/http/server/headers.h"

namespace server {

// Takes over the raw connection instead of answering. `fd` is the connected socket in blocking
// mode; whatever was written to it is all the client gets. The server closes the socket when
// the function returns. Meant for test servers that must produce faults a correct server never
// produces (dropped connections, truncated bodies); it runs on a worker thread.
using Takeover = std::function<void(int fd)>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, status, headers and body are ignored (see Takeover).
  Takeover takeover;

  static Response Text(int status, std::string body) {
    Response r;
    r.status = status;
    r.headers.Set("Content-Type", "text/plain; charset=utf-8");
    r.body = std::move(body);
    return r;
  }
};

}  // namespace server
