#include "pkg/http/httpc/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "pkg/strx/strx.h"

namespace httpc {

namespace {

// Response bytes buffered per transfer before the connection is paused until the reader
// catches up.
constexpr size_t kMaxBuffered = 1 << 20;

const core::Error kBodyClosed = core::New("http: read on closed response body");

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

  Driver() : multi(curl_multi_init()), easy(curl_easy_init()) {}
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
  core::Error body_err;  // the request body failed to read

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

  size_t Unread() const { return buf.size() - buf_off; }
};

class CurlTransport final : public Transport, public std::enable_shared_from_this<CurlTransport> {
 public:
  explicit CurlTransport(TransportOptions options) : options_(std::move(options)) {
    share_ = curl_share_init();
    if (share_) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlTransport::Lock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlTransport::Unlock);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  ~CurlTransport() override {
    // Every transfer holds its transport, so none is left here.
    idle_.clear();
    if (share_) curl_share_cleanup(share_);
  }

  core::Result<ResponsePtr> RoundTrip(const Request& req) override;

  // Drives the transfer on the calling thread until `done()` holds or the transfer ends.
  template <typename Pred>
  void Drive(Transfer& t, Pred done);
  // Ends the transfer and gives its driver back to the pool.
  void Finish(Transfer& t, core::Error err);

 private:
  static constexpr size_t kMaxIdle = 16;

  core::Error Setup(Transfer& t);
  std::unique_ptr<Driver> Take();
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

  static constexpr int kLocks = CURL_LOCK_DATA_LAST;

  const TransportOptions options_;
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
  ~CurlBody() override {
    (void)Close();  // a destructor has no one to report a failed close to
  }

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
  return *r;
}

core::Error CurlTransport::Setup(Transfer& t) {
  const Request& req = t.req;
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (share_) curl_easy_setopt(e, CURLOPT_SHARE, share_);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // The environment's proxy variables never apply.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlTransport::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlTransport::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (options_.connect_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout.count()));
  }
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, options_.insecure ? 0L : 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, options_.insecure ? 0L : 2L);
  if (!options_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file.c_str());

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
  auto t = std::make_unique<Transfer>();
  t->req = req;
  t->what = req.method + " " + strx::Quote(req.url);
  if (core::Error e = req.ctx.Err()) return core::Wrap(e, "failed to send " + t->what);
  t->transport = shared_from_this();
  t->driver = Take();
  if (!t->driver) return core::New("failed to send " + t->what + ": cannot create transfer");
  t->easy = t->driver->easy;
  if (core::Error e = Setup(*t)) {
    curl_slist_free_all(t->headers);
    curl_easy_reset(t->easy);
    Give(std::move(t->driver));
    return core::Wrap(e, "failed to send " + t->what);
  }
  if (curl_multi_add_handle(t->driver->multi, t->easy) != CURLM_OK) {
    curl_slist_free_all(t->headers);
    curl_easy_reset(t->easy);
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
        } else {
          std::string detail = t.errbuf[0] ? t.errbuf : curl_easy_strerror(rc);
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
  // Unregistered first: the callback may touch the driver only while the transfer has it.
  t.reg.Reset();
  curl_multi_remove_handle(t.driver->multi, t.easy);
  curl_slist_free_all(t.headers);
  t.headers = nullptr;
  curl_easy_reset(t.easy);
  t.easy = nullptr;
  Give(std::move(t.driver));
  if (t.req.body) (void)t.req.body->Close();
  t.finished = true;
  t.err = std::move(err);
}

}  // namespace

std::shared_ptr<Transport> Transport::Create(TransportOptions options) {
  static const bool initialized = [] { return curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; }();
  (void)initialized;
  return std::make_shared<CurlTransport>(std::move(options));
}

Sender AsSender(std::shared_ptr<Transport> transport) {
  return [transport](const Request& req) { return transport->RoundTrip(req); };
}

}  // namespace httpc
