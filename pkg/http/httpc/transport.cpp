#include "pkg/http/httpc/transport.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "pkg/clocking/clock.h"
#include "pkg/http/httpc/owned_response.h"
#include "pkg/http/httpc/secrets.h"
#include "pkg/http/httpc/send_once.h"
#include "pkg/ignoring/ignoring.h"
#include "pkg/netx/osslx/osslx.h"
#include "pkg/strx/strx.h"
#include "pkg/urlx/origin.h"
#include "pkg/urlx/redact.h"
#include "pkg/urlx/url.h"

namespace httpc {

namespace {

// Response bytes buffered per transfer before the connection is paused until the reader
// catches up.
constexpr size_t kMaxBuffered = 1 << 20;

const core::Error kBodyClosed = core::New("http: read on closed response body");

// Headers that carry credentials: they never follow a redirect to another origin.
constexpr const char* kCredentialHeaders[] = {"Authorization", "Www-Authenticate", "Cookie",
                                              "Cookie2", "X-Auth-Token"};

// Error answers up to this size are masked whole; longer ones (or of unknown length) are
// masked as they are read.
constexpr size_t kMaxMaskedInPlace = 64 << 10;

enum class Expiry { kNone, kHandshake, kResponseHeader };

// An address that a peer named (a redirect's Location, and so every hop after it) as texts show
// it, quoted: the peer's words, so its password and every secret that `first` carries or the
// process holds are masked.
std::string PeerNamedURL(const Request& first, std::string_view url) {
  return strx::Quote(MaskSecrets(urlx::Redacted(url), SentSecrets(first)));
}

// The address of the caller's request `req` as texts show it, quoted: as it is (its password
// masked) unless a peer named it.
std::string ShownURL(const Request& req) {
  return req.url_from_peer ? PeerNamedURL(req, req.url) : strx::Quote(urlx::Redacted(req.url));
}

bool ValidHeaderText(const std::string& s) {
  return s.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

bool ValidHeaderName(const std::string& s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c > ' ' && c < 127 && c != ':' && c != ';'; });
}

// A multi handle with its one easy handle. A transfer is driven by the thread that waits for
// it (the caller of RoundTrip, then the reader of the body), so no hand-off to another thread
// sits on the path of a request. The multi handle keeps the connections of its finished
// transfers; drivers go back to their transport's pool, newest first, so sequential requests
// of one client reuse one connection.
struct Driver {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  Driver() : multi(curl_multi_init()), easy(curl_easy_init()) {
    // One connection kept per driver: a fresh connection (a request sent at most once) closes
    // the one it replaces instead of piling up beside it while the driver waits in the pool.
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Driver() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  bool ok() const { return multi && easy; }
};

class CurlTransport;

// One request in flight, used by one thread at a time; only `cancelled` is touched by the
// context's callback, from any thread.
struct Transfer {
  std::shared_ptr<CurlTransport> transport;
  std::unique_ptr<Driver> driver;  // nullptr once finished
  CURL* easy = nullptr;
  Request req;
  std::string what;  // "GET \"url\"", the context of every error
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  // The address was named by a peer (a hop of a redirect): the library's words about it (a host
  // it could not resolve) are masked as the address is.
  bool peer_named = false;
  core::Error body_err;  // the request body failed to read
  bool with_jar = true;  // the cookie jar takes part (off on hops to another origin)

  Header pending_header;  // headers being received
  bool headers_done = false;
  bool finished = false;
  bool paused = false;
  bool closed = false;
  int status = 0;
  Header header;
  int64_t content_length = -1;
  std::string buf;
  size_t buf_off = 0;
  core::Error err;

  std::atomic<bool> cancelled{false};
  core::Signal::Registration reg;

  // The running time limit (TLS handshake or response header) and which one expired.
  std::unique_ptr<clocking::Timer> limit;
  core::Signal::Registration limit_reg;
  Expiry limit_kind = Expiry::kNone;
  std::atomic<Expiry> expired{Expiry::kNone};
  int64_t uploaded = 0;
  bool header_limit_started = false;
  // The peer check's refusal, the reason of a failed handshake.
  core::Error tls_err;

  size_t Unread() const { return buf.size() - buf_off; }

  void StopLimit() {
    limit_reg.Reset();
    limit.reset();
    limit_kind = Expiry::kNone;
  }
};

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// The certificates of a PEM text; an error when it holds none or a block does not parse.
core::Result<std::vector<std::shared_ptr<X509>>> ParseCertificates(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::vector<std::shared_ptr<X509>> certs;
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certs.emplace_back(c, &X509_free);
  }
  unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
    ERR_clear_error();
  }
  if (ERR_peek_error() != 0) return core::New("invalid certificate: " + osslx::ErrorText());
  if (certs.empty()) return core::New("no certificate found");
  return certs;
}

std::string Env(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (!v || !*v) v = std::getenv(lower);
  return v ? v : "";
}

// The hosts that NO_PROXY exempts, as libcurl's list reads them: names separated by commas
// (blanks around them ignored), each matching itself and its sub-domains, a leading "." or
// "*." matching the sub-domains; nothing when an entry is "*" alone (no host is proxied).
std::optional<std::string> NoProxyList(const std::string& env) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t comma = env.find(',', start);
    std::string entry = strx::Trim(
        std::string_view(env).substr(start, comma == std::string::npos ? comma : comma - start));
    if (entry == "*") return std::nullopt;
    if (entry.rfind("*.", 0) == 0) entry.erase(0, 1);
    if (!entry.empty()) out += (out.empty() ? "" : ",") + entry;
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

class CurlTransport final : public Transport, public std::enable_shared_from_this<CurlTransport> {
 public:
  explicit CurlTransport(TransportOptions options) : options_(std::move(options)) {
    if (!options_.clock) options_.clock = clocking::Real();
    if (!options_.tls.extra_ca_pem.empty()) {
      auto certs = ParseCertificates(options_.tls.extra_ca_pem);
      if (certs.ok()) {
        extra_cas_ = std::move(*certs);
      } else {
        config_err_ = core::Wrap(certs.error(), "failed to load extra certificate authorities");
      }
    }
    share_ = curl_share_init();
    if (share_) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlTransport::Lock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlTransport::Unlock);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      if (options_.cookie_jar) curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    }
  }

  ~CurlTransport() override {
    // Every transfer holds its transport, so none is left here.
    idle_.clear();
    if (share_) curl_share_cleanup(share_);
  }

  core::Result<ResponsePtr> RoundTrip(const Request& req) override;
  core::Result<std::vector<Cookie>> Cookies(const urlx::URL& url) override;
  core::Error SetCookies(const urlx::URL& url, const std::vector<Cookie>& cookies) override;

  // One request, without following redirects; `with_jar` off: the cookie jar is neither sent
  // nor filled. `redirected_from`: the caller's request when `req` is a hop of its redirects,
  // whose address the texts then show as a peer's words (PeerNamedURL).
  core::Result<ResponsePtr> RoundTripOnce(const Request& req, bool with_jar,
                                          const Request* redirected_from = nullptr);

  // Drives the transfer on the calling thread until `done()` holds or the transfer ends.
  template <typename Pred>
  void Drive(Transfer& t, Pred done);
  // Ends the transfer and gives its driver back to the pool.
  void Finish(Transfer& t, core::Error err);

 private:
  // Idle drivers kept, each with at most one open connection: a burst of concurrent requests
  // (a hundred tasks' calls) leaves this many connections open, not one per request.
  static constexpr size_t kMaxIdle = 8;

  core::Error Setup(Transfer& t);
  void SetupProxy(Transfer& t);
  std::unique_ptr<Driver> Take();
  // Clears the easy handle's options for its next transfer.
  void ResetEasy(CURL* e) const;
  // An error answer (status 400 and up) with every secret that `req` sent masked out of its
  // body: a failing server that echoes them must not put them into logs and error texts.
  core::Result<ResponsePtr> MaskEchoedSecrets(const Request& req, ResponsePtr resp) const;
  // The request that the response redirects to, when it is to be followed.
  core::Result<std::optional<Request>> Redirect(const Request& first, const Request& cur,
                                                const Response& resp) const;
  // Starts a time limit of the transfer; its expiry ends the transfer.
  void StartLimit(Transfer& t, Expiry kind, std::chrono::nanoseconds d);
  void Give(std::unique_ptr<Driver> d);

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<CurlTransport*>(p)->share_mu_[data % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* p) {
    static_cast<CurlTransport*>(p)->share_mu_[data % kLocks].unlock();
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* p);
  static size_t OnWrite(char* data, size_t size, size_t n, void* p);
  static size_t OnRead(char* data, size_t size, size_t n, void* p);
  static CURLcode OnSslCtx(CURL*, void* ssl_ctx, void* p);
  static int OnConnected(void* p, char*, char*, int, int);
  static int VerifyPeer(X509_STORE_CTX* store, void* p);

  static constexpr int kLocks = CURL_LOCK_DATA_LAST;

  TransportOptions options_;
  std::vector<std::shared_ptr<X509>> extra_cas_;
  core::Error config_err_;
  CURLSH* share_ = nullptr;
  std::mutex share_mu_[kLocks];

  std::mutex mu_;
  std::vector<std::unique_ptr<Driver>> idle_;
};

// The streamed body of a response; reading drives the transfer, closing it before the end
// aborts the transfer.
class CurlBody final : public Body {
 public:
  explicit CurlBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  ~CurlBody() override { ignoring::Drop(Close(), "a destructor has no one to report it to"); }

  core::Result<size_t> Read(char* out, size_t n) override {
    Transfer& t = *t_;
    if (t.closed) return kBodyClosed;
    if (t.Unread() == 0 && !t.finished) {
      t.transport->Drive(t, [&] { return t.Unread() > 0; });
    }
    if (t.Unread() == 0) {
      if (t.err) return t.err;
      return size_t{0};
    }
    size_t k = std::min(n, t.Unread());
    std::memcpy(out, t.buf.data() + t.buf_off, k);
    t.buf_off += k;
    if (t.buf_off == t.buf.size()) {
      t.buf.clear();
      t.buf_off = 0;
    }
    if (t.paused && !t.finished && t.Unread() < kMaxBuffered / 2) {
      t.paused = false;
      curl_easy_pause(t.easy, CURLPAUSE_CONT);
    }
    return k;
  }

  core::Error Close() override {
    Transfer& t = *t_;
    if (t.closed) return {};
    t.closed = true;
    if (!t.finished) t.transport->Finish(t, kBodyClosed);
    t.buf.clear();
    t.buf_off = 0;
    return {};
  }

 private:
  std::unique_ptr<Transfer> t_;
};

size_t CurlTransport::OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->pending_header = Header();
    return size * n;
  }
  std::string trimmed = strx::Trim(line);
  if (trimmed.empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      curl_off_t len = -1;
      curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
      t->status = static_cast<int>(code);
      t->header = std::move(t->pending_header);
      t->content_length = t->req.method == "HEAD" ? -1 : static_cast<int64_t>(len);
      t->headers_done = true;
      t->StopLimit();
    }
    return size * n;
  }
  auto colon = trimmed.find(':');
  if (colon != std::string::npos) {
    t->pending_header.Add(strx::Trim(std::string_view(trimmed).substr(0, colon)),
                          strx::Trim(std::string_view(trimmed).substr(colon + 1)));
  }
  return size * n;
}

size_t CurlTransport::OnWrite(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  if (t->closed) return size * n;
  if (t->Unread() >= kMaxBuffered) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->buf.append(data, size * n);
  return size * n;
}

size_t CurlTransport::OnRead(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  if (!t->req.body) return 0;
  auto r = t->req.body->Read(data, size * n);
  if (!r.ok()) {
    t->body_err = r.error();
    return CURL_READFUNC_ABORT;
  }
  t->uploaded += static_cast<int64_t>(*r);
  // The wait for the response starts once the whole request is sent.
  if (*r == 0 || (t->req.content_length >= 0 && t->uploaded >= t->req.content_length)) {
    if (!t->header_limit_started && t->transport->options_.response_header_timeout.count() > 0) {
      t->header_limit_started = true;
      t->transport->StartLimit(*t, Expiry::kResponseHeader,
                               t->transport->options_.response_header_timeout);
    }
  }
  return *r;
}

CURLcode CurlTransport::OnSslCtx(CURL*, void* ssl_ctx, void* p) {
  auto* t = static_cast<Transfer*>(p);
  CurlTransport& self = *t->transport;
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (!self.options_.tls.insecure) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const auto& c : self.extra_cas_) {
      if (X509_STORE_add_cert(store, c.get()) != 1) ERR_clear_error();  // already present
    }
    if (self.options_.tls.peer_check) SSL_CTX_set_cert_verify_callback(ctx, &VerifyPeer, t);
  }
  if (self.options_.tls.setup) {
    if (core::Error err = self.options_.tls.setup(ctx)) {
      t->tls_err = std::move(err);
      return CURLE_SSL_CERTPROBLEM;
    }
  }
  if (self.options_.tls_handshake_timeout.count() > 0) {
    self.StartLimit(*t, Expiry::kHandshake, self.options_.tls_handshake_timeout);
  }
  return CURLE_OK;
}

int CurlTransport::VerifyPeer(X509_STORE_CTX* store, void* p) {
  auto* t = static_cast<Transfer*>(p);
  int ok = X509_verify_cert(store);
  if (ok <= 0) return ok;
  if (core::Error err = t->transport->options_.tls.peer_check(t->req.ctx, store)) {
    t->tls_err = std::move(err);
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

// The connection is ready (new or reused): the handshake is over, the request goes out.
int CurlTransport::OnConnected(void* p, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(p);
  if (t->limit_kind == Expiry::kHandshake) t->StopLimit();
  if (!t->req.body && !t->header_limit_started &&
      t->transport->options_.response_header_timeout.count() > 0) {
    t->header_limit_started = true;
    t->transport->StartLimit(*t, Expiry::kResponseHeader,
                             t->transport->options_.response_header_timeout);
  }
  return CURL_PREREQFUNC_OK;
}

void CurlTransport::StartLimit(Transfer& t, Expiry kind, std::chrono::nanoseconds d) {
  t.StopLimit();
  t.limit_kind = kind;
  t.limit = options_.clock->NewTimer(d);
  Transfer* raw = &t;
  CURLM* multi = t.driver->multi;
  t.limit_reg = t.limit->Channel().OnFire([raw, multi, kind] {
    raw->expired.store(kind);
    curl_multi_wakeup(multi);
  });
}

void CurlTransport::SetupProxy(Transfer& t) {
  CURL* e = t.easy;
  std::string proxy;
  if (options_.proxy_from_environment) {
    proxy = t.req.url.rfind("https:", 0) == 0 ? Env("HTTPS_PROXY", "https_proxy")
                                              : Env("HTTP_PROXY", "http_proxy");
    std::optional<std::string> no_proxy = NoProxyList(Env("NO_PROXY", "no_proxy"));
    if (!no_proxy) proxy.clear();
    if (!proxy.empty()) {
      // Loopback is reached directly whatever the environment says.
      std::string exempt = "localhost,127.0.0.0/8,::1";
      if (!no_proxy->empty()) exempt = *no_proxy + "," + exempt;
      curl_easy_setopt(e, CURLOPT_NOPROXY, exempt.c_str());
    }
  }
  // Empty: no proxy; libcurl's own reading of the environment never applies.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
}

core::Error CurlTransport::Setup(Transfer& t) {
  const Request& req = t.req;
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // libcurl sends a request again by itself when a reused connection turns out closed before
  // any answer; a request that must reach the server at most once goes on a new connection.
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, IsSendOnce(req.ctx) ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A hop to another origin gets no cookie of the jar: the handle is kept off the share that
  // holds them (a reset handle keeps its cookie engine, so leaving the file unset is not
  // enough).
  if (share_) {
    const bool jarless = options_.cookie_jar && !t.with_jar;
    curl_easy_setopt(e, CURLOPT_SHARE, jarless ? nullptr : share_);
  }
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  SetupProxy(t);
  // Redirects are followed by RoundTrip, which decides what each hop carries.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Turns the cookie engine on over the cookies of the share handle ("" loads no file).
  if (options_.cookie_jar && t.with_jar) curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &CurlTransport::OnConnected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlTransport::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlTransport::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (options_.idle_conn_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle_conn_timeout.count()));
  }
  if (options_.connect_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout.count()));
  }
  const TlsConfig& tls = options_.tls;
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, tls.insecure ? 0L : 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, tls.insecure ? 0L : 2L);
  if (!tls.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, tls.ca_file.c_str());
  // A resumed session skips the verification of the server's certificates, and with it the
  // peer check (pins, revocation lists): with a check, every connection makes a full handshake.
  if (!tls.insecure && tls.peer_check) curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &CurlTransport::OnSslCtx);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);
  if (!tls.client_cert_pem.empty()) {
    curl_blob cert{const_cast<char*>(tls.client_cert_pem.data()), tls.client_cert_pem.size(),
                   CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(tls.client_key_pem.data()), tls.client_key_pem.size(),
                  CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }

  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &CurlTransport::OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(req.content_length >= 0 ? req.content_length : -1));
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // Only the caller's headers: the library adds none of its own choosing.
  bool has_content_type = false, has_accept = false;
  std::string line;
  for (const auto& [k, v] : req.header.fields()) {
    if (!ValidHeaderName(k) || !ValidHeaderText(v)) {
      return core::New("invalid header field " + strx::Quote(k));
    }
    if (strx::EqualFold(k, "Content-Type")) has_content_type = true;
    if (strx::EqualFold(k, "Accept")) has_accept = true;
    line.assign(k);
    if (v.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += v;
    }
    t.headers = curl_slist_append(t.headers, line.c_str());
  }
  if (!has_content_type) t.headers = curl_slist_append(t.headers, "Content-Type:");
  if (!has_accept) t.headers = curl_slist_append(t.headers, "Accept:");
  t.headers = curl_slist_append(t.headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
  return {};
}

void CurlTransport::ResetEasy(CURL* e) const {
  // The list of cookie files outlives a reset unless it is cleared first.
  if (options_.cookie_jar) curl_easy_setopt(e, CURLOPT_COOKIEFILE, nullptr);
  curl_easy_reset(e);
}

std::unique_ptr<Driver> CurlTransport::Take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto d = std::move(idle_.back());
      idle_.pop_back();
      return d;
    }
  }
  auto d = std::make_unique<Driver>();
  if (!d->ok()) return nullptr;
  return d;
}

void CurlTransport::Give(std::unique_ptr<Driver> d) {
  std::lock_guard lock(mu_);
  // Beyond the pool's size the driver goes with its connections.
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(d));
}

core::Result<ResponsePtr> CurlTransport::RoundTrip(const Request& req) {
  // The hop being sent: the caller's request, then each redirect's.
  std::optional<Request> redirected;
  bool foreign = false;  // the hop goes to another origin than `req`
  for (int hops = 0;; ++hops) {
    const Request& cur = redirected ? *redirected : req;
    auto r = RoundTripOnce(cur, !foreign, redirected ? &req : nullptr);
    if (!r.ok()) return r;
    ResponsePtr resp = std::move(*r);
    auto next = Redirect(req, cur, *resp);
    if (next.ok() && !next->has_value()) return MaskEchoedSecrets(req, std::move(resp));
    // A short body is read so that the connection can carry the next hop; nothing of the
    // answer is used.
    Release(*resp);
    if (!next.ok()) return next.error();
    if (hops == options_.max_redirects) {
      return core::New("failed to send " + req.method + " " + ShownURL(req) + ": stopped after " +
                       std::to_string(hops) + " redirects");
    }
    redirected = std::move(**next);
    foreign = !urlx::SameOrigin(req.url, redirected->url);
  }
}

core::Result<ResponsePtr> CurlTransport::MaskEchoedSecrets(const Request& req,
                                                           ResponsePtr resp) const {
  if (resp->status < 400) return resp;
  std::vector<std::string> secrets = SentSecrets(req);
  if (resp->content_length < 0 || resp->content_length > static_cast<int64_t>(kMaxMaskedInPlace)) {
    resp->body = MaskingBody(std::move(resp->body), std::move(secrets));
    resp->content_length = -1;
    return resp;
  }
  // A short answer is masked whole, so that its length stays declared.
  auto data = ReadAll(*resp->body);
  Release(*resp);
  if (!data.ok()) {
    return core::Wrap(data.error(),
                      "failed to read response body of " + req.method + " " + ShownURL(req));
  }
  std::string masked = MaskSecrets(std::move(*data), secrets);
  resp->content_length = static_cast<int64_t>(masked.size());
  resp->body = MakeBytesBody(std::move(masked));
  return resp;
}

core::Result<std::optional<Request>> CurlTransport::Redirect(const Request& first,
                                                             const Request& cur,
                                                             const Response& resp) const {
  const int s = resp.status;
  if (options_.max_redirects <= 0) return std::optional<Request>();
  if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) return std::optional<Request>();
  const std::string location = resp.header.Get("Location");
  if (location.empty()) return std::optional<Request>();
  const std::string what = "failed to send " + cur.method + " " +
                           (&cur == &first ? ShownURL(first) : PeerNamedURL(first, cur.url));
  auto base = urlx::Parse(cur.url);
  auto ref = urlx::Parse(location);
  if (!base.ok() || !ref.ok()) {
    return core::New(what + ": failed to parse Location header " + PeerNamedURL(first, location));
  }
  urlx::URL target = base->ResolveReference(*ref);
  target.fragment.clear();
  const std::string target_text = PeerNamedURL(first, target.String());
  // What was sent over TLS is never carried on in the clear.
  if (strx::EqualFold(base->scheme, "https") && !strx::EqualFold(target.scheme, "https")) {
    return core::New(what + ": refusing redirect from https to " + target_text);
  }
  if (first.check_redirect) {
    if (core::Error err = first.check_redirect(target.String())) return core::Wrap(err, what);
  }
  auto origin = urlx::Parse(first.url);
  const bool same_origin = origin.ok() && urlx::Origin(*origin) == urlx::Origin(target);

  Request next;
  next.ctx = cur.ctx;
  next.url = target.String();
  const bool keep_body = s == 307 || s == 308;
  next.method = cur.method;
  if (!keep_body && cur.method != "GET" && cur.method != "HEAD") next.method = "GET";
  if (keep_body && cur.body) {
    // A body (a password, a client secret) goes to no one but the server it was meant for;
    // a 307 or 308 asks for it to be sent again, so such a redirect ends the call.
    if (!same_origin) {
      return core::New(what + ": refusing to send the request body again to another origin " +
                       target_text + " (redirect " + std::to_string(s) + ")");
    }
    // A body that cannot be produced again ends the redirects here.
    if (!first.get_body) return std::optional<Request>();
    auto body = first.get_body();
    if (!body.ok()) {
      return core::Wrap(body.error(), "failed to send " + cur.method + " " +
                                          PeerNamedURL(first, next.url) + ": failed to get body");
    }
    next.body = std::move(*body);
    next.get_body = first.get_body;
    next.content_length = first.content_length;
  }
  next.header = first.header;
  next.check_redirect = first.check_redirect;
  if (!same_origin) {
    for (const char* h : kCredentialHeaders) next.header.Del(h);
  }
  return std::optional<Request>(std::move(next));
}

core::Result<ResponsePtr> CurlTransport::RoundTripOnce(const Request& req, bool with_jar,
                                                       const Request* redirected_from) {
  auto t = std::make_unique<Transfer>();
  t->req = req;
  t->with_jar = with_jar;
  t->peer_named = redirected_from != nullptr || req.url_from_peer;
  t->what = req.method + " " +
            (redirected_from != nullptr ? PeerNamedURL(*redirected_from, req.url) : ShownURL(req));
  if (core::Error e = req.ctx.Err()) return core::Wrap(e, "failed to send " + t->what);
  if (config_err_) return core::Wrap(config_err_, "failed to send " + t->what);
  t->transport = shared_from_this();
  t->driver = Take();
  if (!t->driver) return core::New("failed to send " + t->what + ": cannot create transfer");
  t->easy = t->driver->easy;
  if (core::Error e = Setup(*t)) {
    curl_slist_free_all(t->headers);
    ResetEasy(t->easy);
    Give(std::move(t->driver));
    return core::Wrap(e, "failed to send " + t->what);
  }
  if (curl_multi_add_handle(t->driver->multi, t->easy) != CURLM_OK) {
    curl_slist_free_all(t->headers);
    ResetEasy(t->easy);
    t->driver.reset();
    return core::New("failed to send " + t->what + ": cannot start transfer");
  }

  // The callback only flags the transfer and wakes its poll; the driving thread ends it.
  Transfer* raw = t.get();
  CURLM* multi = t->driver->multi;
  t->reg = req.ctx.Done().OnFire([raw, multi] {
    raw->cancelled.store(true);
    curl_multi_wakeup(multi);
  });

  Drive(*t, [&] { return t->headers_done; });
  if (!t->headers_done) {
    if (!t->finished) Finish(*t, {});
    if (t->err) return t->err;
    return core::New("failed to send " + t->what + ": no response");
  }
  auto resp = std::make_shared<Response>();
  resp->status = t->status;
  resp->header = std::move(t->header);
  resp->content_length = t->content_length;
  resp->request = req;
  resp->body = std::make_shared<CurlBody>(std::move(t));
  return resp;
}

template <typename Pred>
void CurlTransport::Drive(Transfer& t, Pred done) {
  CURLM* multi = t.driver->multi;
  while (!t.finished) {
    if (t.cancelled.load()) {
      core::Error why = t.req.ctx.Err();
      Finish(t, core::Wrap(why ? why : core::kCanceled, "failed to send " + t.what));
      return;
    }
    Expiry expired = t.expired.load();
    if (expired != Expiry::kNone && !t.headers_done) {
      Finish(t, core::New("failed to send " + t.what + ": " +
                          (expired == Expiry::kHandshake ? "TLS handshake timeout"
                                                         : "timeout awaiting response headers")));
      return;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      Finish(t, core::New("failed to send " + t.what + ": " + curl_multi_strerror(mc)));
      return;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE || msg->easy_handle != t.easy) continue;
      CURLcode rc = msg->data.result;
      core::Error err;
      if (rc != CURLE_OK) {
        if (t.body_err) {
          err = core::Wrap(t.body_err, "failed to send " + t.what + ": failed to read body");
        } else if (t.tls_err) {
          err = core::Wrap(t.tls_err, "failed to send " + t.what);
        } else {
          std::string detail = t.errbuf[0] ? t.errbuf : curl_easy_strerror(rc);
          if (t.peer_named) detail = MaskSecrets(std::move(detail), SentSecrets(t.req));
          err = core::New("failed to send " + t.what + ": " + detail);
        }
      }
      Finish(t, std::move(err));
      return;
    }
    if (done()) return;
    mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      Finish(t, core::New("failed to send " + t.what + ": " + curl_multi_strerror(mc)));
      return;
    }
  }
}

void CurlTransport::Finish(Transfer& t, core::Error err) {
  // Unregistered first: the callbacks may touch the driver only while the transfer has it.
  t.reg.Reset();
  t.StopLimit();
  curl_multi_remove_handle(t.driver->multi, t.easy);
  curl_slist_free_all(t.headers);
  t.headers = nullptr;
  ResetEasy(t.easy);
  t.easy = nullptr;
  Give(std::move(t.driver));
  if (t.req.body) {
    ignoring::Drop(t.req.body->Close(),
                   "the transfer is over; closing only frees the request body");
  }
  t.finished = true;
  t.err = std::move(err);
}

// A handle on the jar of the share, outside any transfer.
using JarHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

core::Result<std::vector<Cookie>> CurlTransport::Cookies(const urlx::URL& url) {
  if (!options_.cookie_jar || !share_) return kCookieJarNotEnabled;
  JarHandle e(curl_easy_init(), &curl_easy_cleanup);
  curl_slist* list = nullptr;
  if (!e || curl_easy_setopt(e.get(), CURLOPT_SHARE, share_) != CURLE_OK ||
      curl_easy_getinfo(e.get(), CURLINFO_COOKIELIST, &list) != CURLE_OK) {
    return core::New("failed to read the cookie jar");
  }
  std::vector<std::string> lines;
  for (curl_slist* p = list; p; p = p->next) lines.emplace_back(p->data);
  curl_slist_free_all(list);
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(options_.clock->Now().time_since_epoch());
  return CookiesFor(lines, url, now.count());
}

core::Error CurlTransport::SetCookies(const urlx::URL& url, const std::vector<Cookie>& cookies) {
  if (!options_.cookie_jar || !share_) return kCookieJarNotEnabled;
  JarHandle e(curl_easy_init(), &curl_easy_cleanup);
  if (!e || curl_easy_setopt(e.get(), CURLOPT_SHARE, share_) != CURLE_OK) {
    return core::New("failed to write the cookie jar");
  }
  for (const Cookie& c : cookies) {
    std::optional<std::string> line = JarLine(c, url);
    if (line && curl_easy_setopt(e.get(), CURLOPT_COOKIELIST, line->c_str()) != CURLE_OK) {
      return core::New("failed to write the cookie jar");
    }
  }
  return {};
}

}  // namespace

const core::Error kCookieJarNotEnabled = core::New("cookie jar is not enabled");

core::Result<std::vector<Cookie>> Transport::Cookies(const urlx::URL&) {
  return kCookieJarNotEnabled;
}

core::Error Transport::SetCookies(const urlx::URL&, const std::vector<Cookie>&) {
  return kCookieJarNotEnabled;
}

std::shared_ptr<Transport> Transport::Create(TransportOptions options) {
  static const bool initialized = [] { return curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; }();
  (void)initialized;
  return std::make_shared<CurlTransport>(std::move(options));
}

Sender AsSender(std::shared_ptr<Transport> transport) {
  return [transport](const Request& req) { return transport->RoundTrip(req); };
}

}  // namespace httpc
