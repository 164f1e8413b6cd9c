// UploadFront: a loopback port in front of a fake's HTTP server that hands the requests it
// picks to a handler that reads their bodies as a stream, and relays every other request to
// the server. The server reads request bodies whole; image uploads of hundreds of MiB are
// hashed while they arrive instead. One request per connection (answers carry "Connection:
// close"); one thread per connection, all joined when the front is destroyed.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/core/result.h"
#include "pkg/http/server/response.h"

namespace clusterfake {

// The body of a request as it arrives (Content-Length or chunked).
class StreamedBody {
 public:
  virtual ~StreamedBody() = default;
  // Up to `n` bytes; 0 at the end; an error when the client broke off.
  virtual core::Result<size_t> Read(char* buf, size_t n) = 0;
};

struct StreamedRequest {
  std::string method;
  std::string path;  // without the query
  std::vector<std::pair<std::string, std::string>> headers;
  bool chunked = false;
  std::string Header(const std::string& name) const;  // case-insensitive; "" when absent
};

class UploadFront {
 public:
  // Picks the requests that `handle` answers. A handler that returns none closes the
  // connection without an answer.
  using Picks = std::function<bool(const std::string& method, const std::string& path)>;
  using Handle =
      std::function<std::optional<server::Response>(const StreamedRequest&, StreamedBody&)>;

  UploadFront(int upstream_port, Picks picks, Handle handle);
  ~UploadFront();
  UploadFront(const UploadFront&) = delete;
  UploadFront& operator=(const UploadFront&) = delete;

  // "http://127.0.0.1:<port>".
  std::string Url() const;

 private:
  void Accept();
  void Serve(int fd);

  int upstream_port_;
  Picks picks_;
  Handle handle_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<int> open_fds_;
};

}  // namespace clusterfake
