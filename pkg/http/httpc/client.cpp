/*
 * Builds HTTP clients and sends requests through them. ClientBuilder gathers transport options, a
 * clock, a timeout and middlewares, each With call returning a changed copy, and Build wraps a new
 * transport in the middleware chain. Client::Do puts a time limit on the request's context and
 * ties the end of that limit to closing the response body, so reading the body stays inside the
 * limit.
 */
#include "pkg/http/httpc/client.h"

#include <stdexcept>

#include "pkg/clocking/deadline.h"
#include "pkg/ignoring/ignoring.h"

namespace httpc {

namespace {

// Ends the call's time limit when the caller is done with the body.
class CancelOnCloseBody final : public Body {
 public:
  CancelOnCloseBody(BodyPtr inner, core::CancelFunc cancel)
      : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
  ~CancelOnCloseBody() override {
    ignoring::Drop(Close(), "a destructor has no one to report it to");
  }
  core::Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
  // The inner body is closed first; the limit is then ended once, and later closes only close the
  // inner body again.
  core::Error Close() override {
    core::Error err = inner_->Close();
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
    }
    return err;
  }

 private:
  BodyPtr inner_;
  core::CancelFunc cancel_;
};

}  // namespace

core::Result<ResponsePtr> Client::Do(const Request& req) const {
  if (!sender_) return core::New("http client is not initialised");
  // A zero or negative timeout sends the request with its own context and no limit.
  if (timeout_.count() <= 0) return sender_(req);
  auto [ctx, cancel] = clocking::WithTimeout(req.ctx, timeout_, clock_);
  auto r = sender_(req.WithContext(ctx));
  // A failed send leaves no body to close, so the limit is ended here.
  if (!r.ok()) {
    cancel();
    return r;
  }
  ResponsePtr resp = Unshared(std::move(*r));
  // The wrapper now holds cancel: the caller's Close, or the wrapper's destruction, ends the
  // limit.
  resp->body = std::make_shared<CancelOnCloseBody>(resp->body, cancel);
  return resp;
}

ClientBuilder::ClientBuilder(clocking::Clock* clock) : clock_(clock) {
  if (!clock_) throw std::logic_error("http client builder without a clock");
}

ClientBuilder ClientBuilder::WithTimeout(std::chrono::nanoseconds t) const {
  // The copy leaves this builder unchanged, so one base builder can be specialised in several
  // ways.
  ClientBuilder b = *this;
  b.timeout_ = t;
  return b;
}

ClientBuilder ClientBuilder::WithConnectTimeout(std::chrono::milliseconds t) const {
  ClientBuilder b = *this;
  b.transport_.connect_timeout = t;
  return b;
}

ClientBuilder ClientBuilder::WithInsecure(bool insecure) const {
  ClientBuilder b = *this;
  b.transport_.tls.insecure = insecure;
  return b;
}

ClientBuilder ClientBuilder::WithCAFile(std::string path) const {
  ClientBuilder b = *this;
  b.transport_.tls.ca_file = std::move(path);
  return b;
}

ClientBuilder ClientBuilder::WithTLSConfig(TlsConfig tls) const {
  ClientBuilder b = *this;
  b.transport_.tls = std::move(tls);
  return b;
}

ClientBuilder ClientBuilder::WithTLSHandshakeTimeout(std::chrono::nanoseconds t) const {
  ClientBuilder b = *this;
  b.transport_.tls_handshake_timeout = t;
  return b;
}

ClientBuilder ClientBuilder::WithResponseHeaderTimeout(std::chrono::nanoseconds t) const {
  ClientBuilder b = *this;
  b.transport_.response_header_timeout = t;
  return b;
}

ClientBuilder ClientBuilder::WithProxyFromEnvironment(bool on) const {
  ClientBuilder b = *this;
  b.transport_.proxy_from_environment = on;
  return b;
}

ClientBuilder ClientBuilder::WithCookieJar(bool on) const {
  ClientBuilder b = *this;
  b.transport_.cookie_jar = on;
  return b;
}

ClientBuilder ClientBuilder::WithMaxRedirects(int n) const {
  ClientBuilder b = *this;
  b.transport_.max_redirects = n;
  return b;
}

ClientBuilder ClientBuilder::WithMiddlewares(std::vector<MiddlewareFunc> mws) const {
  ClientBuilder b = *this;
  // New stages go after any added earlier, so repeated calls extend the chain.
  for (auto& m : mws) b.middlewares_.push_back(std::move(m));
  return b;
}

Client ClientBuilder::Build() const {
  TransportOptions transport = transport_;
  // The clock enters the transport options only here, so transport limits use the client's clock.
  transport.clock = clock_;
  return Client(Chain(middlewares_, AsSender(Transport::Create(std::move(transport)))), timeout_,
                clock_);
}

}  // namespace httpc
