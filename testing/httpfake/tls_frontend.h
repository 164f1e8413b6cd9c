// TlsFrontend: terminates TLS on a loopback port and relays each connection, byte for byte,
// to a plain HTTP server on another loopback port. Certificates after the first in the PEM
// text of the certificate are sent as its chain. One thread per connection; everything is
// joined when the frontend is destroyed.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "pkg/core/result.h"
#include "pkg/http/server/listener.h"
#include "testing/httpfake/test_ca.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace httpfake {

class TlsFrontend {
 public:
  static core::Result<std::unique_ptr<TlsFrontend>> Start(int inner_port, const CertifiedKey& cert);
  ~TlsFrontend();

  int port() const { return listener_.port(); }

 private:
  TlsFrontend() = default;
  void AcceptLoop();
  void Relay(int client);
  int ConnectInner();
  void Track(int fd, bool add);

  int inner_port_ = 0;
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx_{nullptr, nullptr};
  server::Listener listener_;
  std::thread acceptor_;
  std::mutex mu_;
  bool stopping_ = false;
  std::set<int> open_fds_;
  std::vector<std::thread> relays_;
};

}  // namespace httpfake
