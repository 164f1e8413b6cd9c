#include "pkg/http/httpc/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace httpc {

namespace {

// Response bytes buffered per transfer before the connection is paused until the reader
// catches up.
constexpr size_t kMaxBuffered = 1 << 20;

const core::Error kBodyClosed = core::New("http: read on closed response body");
const core::Error kTransportClosed = core::New("http: transport closed");

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool ValidHeaderText(const std::string& s) {
  return s.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

bool ValidHeaderName(const std::string& s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c > ' ' && c < 127 && c != ':' && c != ';'; });
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) {
    --e;
  }
  return std::string(s.substr(b, e - b));
}

class CurlTransport;

// One request in flight. The worker thread fills it; the caller's thread reads it.
struct Transfer {
  uint64_t id = 0;
  Request req;
  std::string what;  // "GET \"url\"", the context of every error
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  core::Error body_err;  // the request body failed to read (worker thread only)

  // Headers being received (worker thread only).
  Header pending_header;

  std::mutex mu;
  std::condition_variable cv;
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

  size_t Unread() const { return buf.size() - buf_off; }
};

class CurlTransport final : public Transport, public std::enable_shared_from_this<CurlTransport> {
 public:
  explicit CurlTransport(TransportOptions options) : options_(std::move(options)) {
    multi_ = curl_multi_init();
    worker_ = std::thread([this] { Run(); });
  }

  ~CurlTransport() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    curl_multi_wakeup(multi_);
    worker_.join();
    for (CURL* e : idle_easy_) curl_easy_cleanup(e);
    curl_multi_cleanup(multi_);
  }

  core::Result<ResponsePtr> RoundTrip(const Request& req) override;

  // Called from any thread.
  void Cancel(uint64_t id, core::Error why) {
    {
      std::lock_guard lock(mu_);
      commands_.push_back(Command{Command::kCancel, id, nullptr, std::move(why)});
    }
    curl_multi_wakeup(multi_);
  }
  void Resume(uint64_t id) {
    {
      std::lock_guard lock(mu_);
      commands_.push_back(Command{Command::kResume, id, nullptr, {}});
    }
    curl_multi_wakeup(multi_);
  }

 private:
  struct Command {
    enum Kind { kAdd, kCancel, kResume } kind;
    uint64_t id;
    std::shared_ptr<Transfer> transfer;
    core::Error why;
  };

  core::Error Setup(Transfer& t);
  void Run();
  void Finish(const std::shared_ptr<Transfer>& t, core::Error err);

  static size_t OnHeader(char* data, size_t size, size_t n, void* p);
  static size_t OnWrite(char* data, size_t size, size_t n, void* p);
  static size_t OnRead(char* data, size_t size, size_t n, void* p);

  const TransportOptions options_;
  CURLM* multi_ = nullptr;

  std::mutex mu_;
  std::deque<Command> commands_;
  std::vector<CURL*> idle_easy_;
  uint64_t next_id_ = 1;
  bool stop_ = false;

  // Worker thread only.
  std::map<uint64_t, std::shared_ptr<Transfer>> active_;

  std::thread worker_;
};

// The streamed body of a response; closing it before the end aborts the transfer.
class CurlBody final : public Body {
 public:
  CurlBody(std::shared_ptr<CurlTransport> transport, std::shared_ptr<Transfer> t,
           core::Signal::Registration reg)
      : transport_(std::move(transport)), t_(std::move(t)), reg_(std::move(reg)) {}
  ~CurlBody() override { Close(); }

  core::Result<size_t> Read(char* out, size_t n) override {
    bool resume = false;
    size_t k = 0;
    {
      std::unique_lock lock(t_->mu);
      if (t_->closed) return kBodyClosed;
      t_->cv.wait(lock, [&] { return t_->Unread() > 0 || t_->finished; });
      if (t_->Unread() == 0) {
        if (t_->err) return t_->err;
        return size_t{0};
      }
      k = std::min(n, t_->Unread());
      std::memcpy(out, t_->buf.data() + t_->buf_off, k);
      t_->buf_off += k;
      if (t_->buf_off == t_->buf.size()) {
        t_->buf.clear();
        t_->buf_off = 0;
      }
      if (t_->paused && t_->Unread() < kMaxBuffered / 2) {
        t_->paused = false;
        resume = true;
      }
    }
    if (resume) transport_->Resume(t_->id);
    return k;
  }

  core::Error Close() override {
    bool abort = false;
    {
      std::lock_guard lock(t_->mu);
      if (t_->closed) return {};
      t_->closed = true;
      abort = !t_->finished;
      t_->buf.clear();
      t_->buf_off = 0;
    }
    if (abort) transport_->Cancel(t_->id, kBodyClosed);
    reg_.Reset();
    return {};
  }

 private:
  std::shared_ptr<CurlTransport> transport_;
  std::shared_ptr<Transfer> t_;
  core::Signal::Registration reg_;
};

size_t CurlTransport::OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->pending_header = Header();
    return size * n;
  }
  std::string trimmed = Trim(line);
  if (trimmed.empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      curl_off_t len = -1;
      curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
      std::lock_guard lock(t->mu);
      t->status = static_cast<int>(code);
      t->header = std::move(t->pending_header);
      t->content_length = t->req.method == "HEAD" ? -1 : static_cast<int64_t>(len);
      t->headers_done = true;
      t->cv.notify_all();
    }
    return size * n;
  }
  auto colon = trimmed.find(':');
  if (colon != std::string::npos) {
    t->pending_header.Add(Trim(std::string_view(trimmed).substr(0, colon)),
                          Trim(std::string_view(trimmed).substr(colon + 1)));
  }
  return size * n;
}

size_t CurlTransport::OnWrite(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::lock_guard lock(t->mu);
  if (t->closed) return size * n;
  if (t->Unread() >= kMaxBuffered) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->buf.append(data, size * n);
  t->cv.notify_all();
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
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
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
  for (const auto& [k, v] : req.header.fields()) {
    if (!ValidHeaderName(k) || !ValidHeaderText(v)) {
      return core::New("invalid header field " + Quote(k));
    }
    if (Header::EqualNames(k, "Content-Type")) has_content_type = true;
    if (Header::EqualNames(k, "Accept")) has_accept = true;
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    t.headers = curl_slist_append(t.headers, line.c_str());
  }
  if (!has_content_type) t.headers = curl_slist_append(t.headers, "Content-Type:");
  if (!has_accept) t.headers = curl_slist_append(t.headers, "Accept:");
  t.headers = curl_slist_append(t.headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
  return {};
}

core::Result<ResponsePtr> CurlTransport::RoundTrip(const Request& req) {
  auto t = std::make_shared<Transfer>();
  t->req = req;
  t->what = req.method + " " + Quote(req.url);
  if (core::Error e = req.ctx.Err()) return core::Wrap(e, "failed to send " + t->what);
  {
    std::lock_guard lock(mu_);
    t->id = next_id_++;
    if (!idle_easy_.empty()) {
      t->easy = idle_easy_.back();
      idle_easy_.pop_back();
    }
  }
  if (!t->easy) t->easy = curl_easy_init();
  if (!t->easy) return core::New("failed to send " + t->what + ": cannot create transfer");
  if (core::Error e = Setup(*t)) {
    curl_slist_free_all(t->headers);
    curl_easy_reset(t->easy);
    std::lock_guard lock(mu_);
    idle_easy_.push_back(t->easy);
    return core::Wrap(e, "failed to send " + t->what);
  }
  {
    std::lock_guard lock(mu_);
    commands_.push_back(Command{Command::kAdd, t->id, t, {}});
  }
  curl_multi_wakeup(multi_);

  // Registered after the add, so a cancel always finds the transfer.
  std::weak_ptr<CurlTransport> weak = weak_from_this();
  core::Context ctx = req.ctx;
  uint64_t id = t->id;
  core::Signal::Registration reg = req.ctx.Done().OnFire([weak, ctx, id] {
    if (auto self = weak.lock()) self->Cancel(id, ctx.Err() ? ctx.Err() : core::kCanceled);
  });

  std::unique_lock lock(t->mu);
  t->cv.wait(lock, [&] { return t->headers_done || t->finished; });
  if (!t->headers_done) {
    core::Error err = t->err ? t->err : core::New("failed to send " + t->what + ": no response");
    lock.unlock();
    reg.Reset();
    return err;
  }
  auto resp = std::make_shared<Response>();
  resp->status = t->status;
  resp->header = t->header;
  resp->content_length = t->content_length;
  resp->request = req;
  lock.unlock();
  resp->body = std::make_shared<CurlBody>(shared_from_this(), t, std::move(reg));
  return resp;
}

void CurlTransport::Finish(const std::shared_ptr<Transfer>& t, core::Error err) {
  curl_multi_remove_handle(multi_, t->easy);
  active_.erase(t->id);
  curl_slist_free_all(t->headers);
  t->headers = nullptr;
  curl_easy_reset(t->easy);
  {
    std::lock_guard lock(mu_);
    idle_easy_.push_back(t->easy);
  }
  t->easy = nullptr;
  if (t->req.body) (void)t->req.body->Close();
  std::lock_guard lock(t->mu);
  t->finished = true;
  t->err = std::move(err);
  t->cv.notify_all();
}

void CurlTransport::Run() {
  for (;;) {
    std::deque<Command> cmds;
    {
      std::lock_guard lock(mu_);
      cmds.swap(commands_);
      if (stop_ && cmds.empty()) break;
    }
    for (auto& c : cmds) {
      switch (c.kind) {
        case Command::kAdd:
          active_[c.id] = c.transfer;
          curl_multi_add_handle(multi_, c.transfer->easy);
          break;
        case Command::kCancel: {
          auto it = active_.find(c.id);
          if (it == active_.end()) break;
          auto t = it->second;
          Finish(t, core::Wrap(c.why, "failed to send " + t->what));
          break;
        }
        case Command::kResume: {
          auto it = active_.find(c.id);
          if (it != active_.end()) curl_easy_pause(it->second->easy, CURLPAUSE_CONT);
          break;
        }
      }
    }
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
      CURLcode rc = msg->data.result;
      auto it = active_.find(raw->id);
      if (it == active_.end()) continue;
      auto t = it->second;
      core::Error err;
      if (rc != CURLE_OK) {
        if (t->body_err) {
          err = core::Wrap(t->body_err, "failed to send " + t->what + ": failed to read body");
        } else {
          std::string detail = t->errbuf[0] ? t->errbuf : curl_easy_strerror(rc);
          err = core::New("failed to send " + t->what + ": " + detail);
        }
      }
      Finish(t, std::move(err));
    }
    {
      std::lock_guard lock(mu_);
      if (stop_ && commands_.empty() && active_.empty()) break;
    }
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
  for (auto& [id, t] : std::map(active_)) Finish(t, kTransportClosed);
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
