#include "pkg/clients/http_client/http_client.h"

#include <algorithm>

#include "pkg/http/httpc/owned_response.h"
#include "pkg/logcore/context.h"
#include "pkg/urlx/redact.h"
#include "pkg/urlx/url.h"

namespace http_client {

namespace {

// A method is an HTTP token: visible ASCII without separators.
bool ValidMethod(const std::string& m) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return !m.empty() && std::all_of(m.begin(), m.end(), [](char c) {
    return c > ' ' && c < 127 && kSeparators.find(c) == std::string_view::npos;
  });
}

class HttpClient final : public Client, public CookieManager {
 public:
  // `jar`: the transport under `http` when its cookies may be managed, else nullptr.
  HttpClient(httpc::Client http, std::string user_agent, bool log,
             std::shared_ptr<httpc::Transport> jar = nullptr)
      : http_(std::move(http)),
        user_agent_(std::move(user_agent)),
        log_(log),
        jar_(std::move(jar)) {}

  core::Result<std::vector<httpc::Cookie>> Cookies(const std::string& url) const override {
    auto u = urlx::Parse(url);
    if (!u.ok()) return core::Wrap(u.error(), "failed to parse URL");
    if (!jar_) return httpc::kCookieJarNotEnabled;
    return jar_->Cookies(*u);
  }

  core::Error SetCookies(const std::string& url,
                         const std::vector<httpc::Cookie>& cookies) const override {
    auto u = urlx::Parse(url);
    if (!u.ok()) return core::Wrap(u.error(), "failed to parse URL");
    if (!jar_) return httpc::kCookieJarNotEnabled;
    return jar_->SetCookies(*u, cookies);
  }

  core::Result<Response> Do(const Request& req) const override {
    if (!ValidMethod(req.method)) {
      return core::New("building HTTP request failed: invalid method \"" + req.method + "\"");
    }
    if (auto u = urlx::Parse(req.url); !u.ok()) {
      return core::Wrap(u.error(), "building HTTP request failed");
    }
    httpc::Request hreq = httpc::NewRequest(req.context, req.method, req.url, req.body);
    hreq.header = req.header;
    if (!user_agent_.empty() && hreq.header.Get("User-Agent").empty()) {
      hreq.header.Set("User-Agent", user_agent_);
    }
    const logcore::Logger log = logcore::FromContext(req.context).Named("http_client");
    // The address may carry user information; its password is not logged.
    const std::string shown_url = log_ ? urlx::Redacted(req.url) : std::string();
    if (log_) {
      log.Debug("HTTP request",
                {logcore::Str("method", req.method), logcore::Str("url", shown_url)});
    }
    auto sent = http_.Do(hreq);
    if (!sent.ok()) return sent.error();
    httpc::ResponsePtr hresp = *sent;

    Response resp;
    resp.status = hresp->status;
    resp.header = hresp->header;
    if (req.stream) {
      resp.body_stream = hresp->body;
    } else {
      auto body = httpc::ReadAllLimited(*hresp->body, kMaxBufferedBody);
      // The body was read to its end or the call failed already; a close error adds nothing.
      httpc::Release(*hresp);
      if (!body.ok()) return core::Wrap(body.error(), "reading response body failed");
      resp.body = std::move(*body);
    }
    if (log_) {
      log.Debug("HTTP response",
                {logcore::Str("method", req.method), logcore::Str("url", shown_url),
                 logcore::Int("status", resp.status)});
    }
    return resp;
  }

 private:
  httpc::Client http_;
  std::string user_agent_;
  bool log_;
  std::shared_ptr<httpc::Transport> jar_;
};

}  // namespace

core::Error Response::Close() {
  if (!body_stream) return {};
  httpc::BodyPtr b = std::move(body_stream);
  body_stream = nullptr;
  return b->Close();
}

ClientPtr NewFromHTTPClient(httpc::Client http) {
  return New(std::move(http), std::string(), false);
}

ClientPtr NewWithTLSConfig(const Options& options, httpc::TlsConfig tls,
                           const app_info::AppInfo& app, clocking::Clock* clock) {
  httpc::TransportOptions transport = httpc::ClientBuilder(clock)
                                          .WithTLSConfig(std::move(tls))
                                          .WithTLSHandshakeTimeout(options.tls_handshake_timeout)
                                          .WithProxyFromEnvironment(true)
                                          .WithCookieJar(options.cookie_jar)
                                          .transport_options();
  transport.clock = clock;
  auto t = httpc::Transport::Create(std::move(transport));
  return std::make_shared<HttpClient>(httpc::Client(httpc::AsSender(t), options.timeout, clock),
                                      app.String(), options.log, t);
}

ClientPtr New(httpc::Client http, std::string user_agent, bool log) {
  return std::make_shared<HttpClient>(std::move(http), std::move(user_agent), log);
}

}  // namespace http_client
