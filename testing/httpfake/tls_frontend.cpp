/*
 * Terminates TLS in front of a plain loopback server. Start loads the key, the certificate and any
 * extra chain certificates into one context, binds an ephemeral listener and starts AcceptLoop,
 * which spawns a Relay thread per client. Each Relay finishes the handshake, opens its own inner
 * connection and copies bytes both ways until either side ends. Sockets in use sit in open_fds_
 * under mu_, so the destructor can shut them down and then join every thread.
 */
#include "testing/httpfake/tls_frontend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "testing/httpfake/reply.h"

namespace httpfake {

namespace {

core::Error TlsError(const std::string& what) {
  char buf[256] = "unknown error";
  unsigned long code = ERR_get_error();
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return core::New("failed to " + what + ": " + buf);
}

// Writes all bytes through TLS on a non-blocking socket.
bool SslWriteAll(SSL* ssl, int fd, const char* data, int size) {
  while (size > 0) {
    int n = SSL_write(ssl, data, size);
    if (n > 0) {
      data += n;
      size -= n;
      continue;
    }
    // WANT_READ waits for the socket to become readable and WANT_WRITE for it to become writable.
    // Any other error, or 5 seconds without readiness, fails the write.
    int err = SSL_get_error(ssl, n);
    pollfd p{fd, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
    if (::poll(&p, 1, 5000) <= 0) return false;
  }
  return true;
}

}  // namespace

core::Result<std::unique_ptr<TlsFrontend>> TlsFrontend::Start(int inner_port,
                                                              const CertifiedKey& cert) {
  std::unique_ptr<TlsFrontend> f(new TlsFrontend());
  f->inner_port_ = inner_port;
  f->ctx_ = {SSL_CTX_new(TLS_server_method()), &SSL_CTX_free};
  if (!f->ctx_) return TlsError("create a TLS context");
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
      BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> x509(
      PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr), &X509_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
      BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!x509 || !key || SSL_CTX_use_certificate(f->ctx_.get(), x509.get()) != 1 ||
      SSL_CTX_use_PrivateKey(f->ctx_.get(), key.get()) != 1) {
    return TlsError("load the server certificate");
  }
  // Further certificates of the PEM text are sent after the server's own.
  while (X509* extra = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(f->ctx_.get(), extra) != 1) {
      X509_free(extra);
      return TlsError("load a chain certificate");
    }
  }
  ERR_clear_error();  // the end of the text
  // Port 0 lets the system choose a free port, which port() reports.
  auto listener = server::ListenTcp("127.0.0.1:0");
  if (!listener.ok()) return listener.error();
  f->listener_ = std::move(*listener);
  // The thread keeps a raw pointer; the object stays behind unique_ptr at a fixed address, and the
  // destructor joins the thread before the members go.
  f->acceptor_ = std::thread([p = f.get()] { p->AcceptLoop(); });
  return f;
}

TlsFrontend::~TlsFrontend() {
  {
    // Shutting down every tracked fd wakes relays blocked in poll or SSL_read; Track shuts down
    // any fd added after stopping_ is set.
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listener_.fd(), SHUT_RDWR);  // wakes accept()
  if (acceptor_.joinable()) acceptor_.join();
  // relays_ is read without the lock because the acceptor has already been joined, so nothing adds
  // to it any more.
  for (auto& t : relays_) t.join();
}

void TlsFrontend::Track(int fd, bool add) {
  std::lock_guard lock(mu_);
  if (add) {
    open_fds_.insert(fd);
    if (stopping_) ::shutdown(fd, SHUT_RDWR);
  } else {
    open_fds_.erase(fd);
  }
}

void TlsFrontend::AcceptLoop() {
  for (;;) {
    int client = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu_);
    // Checking stopping_ under the destructor's lock means a client accepted during shutdown is
    // closed at once and no relay starts after the joins begin.
    if (stopping_) {
      if (client >= 0) ::close(client);
      return;
    }
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    open_fds_.insert(client);
    // The thread is started while mu_ is held, so it is in relays_ before the destructor can read
    // the vector.
    relays_.emplace_back([this, client] { Relay(client); });
  }
}

int TlsFrontend::ConnectInner() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(inner_port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void TlsFrontend::Relay(int client) {
  // OpenSSL writes with write(): a client that left would raise SIGPIPE, which ends the test
  // process. Blocked in this thread, the signal stays pending and is dropped with the thread;
  // the write fails with EPIPE instead.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_.get()), &SSL_free);
  int inner = -1;
  // The inner connection opens only after a successful handshake, so a failed handshake never
  // reaches the inner server.
  if (ssl && SSL_set_fd(ssl.get(), client) == 1 && SSL_accept(ssl.get()) == 1) {
    inner = ConnectInner();
  }
  if (inner >= 0) {
    Track(inner, true);
    ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
    char buf[16384];
    for (;;) {
      pollfd fds[2] = {{client, POLLIN, 0}, {inner, POLLIN, 0}};
      // Decrypted bytes already buffered inside SSL are invisible to poll, so poll must not wait
      // while any are pending.
      int timeout = SSL_pending(ssl.get()) > 0 ? 0 : -1;
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
      if (fds[0].revents != 0 || SSL_pending(ssl.get()) > 0) {
        int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n > 0) {
          if (!WriteAll(inner, std::string_view(buf, static_cast<size_t>(n)))) break;
        } else {
          int err = SSL_get_error(ssl.get(), n);
          if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
        }
      }
      if (fds[1].revents != 0) {
        ssize_t n = ::recv(inner, buf, sizeof buf, 0);
        if (n == 0) SSL_shutdown(ssl.get());  // the server closed: end the TLS stream too
        // End of stream or an error from the inner server ends the relay, and both sockets are
        // then closed.
        if (n <= 0) break;
        if (!SslWriteAll(ssl.get(), client, buf, static_cast<int>(n))) break;
      }
    }
    Track(inner, false);
    ::close(inner);
  }
  ERR_clear_error();
  // The client is untracked before close, so the destructor never shuts down an fd number that has
  // been reused.
  Track(client, false);
  ::close(client);
}

}  // namespace httpfake
