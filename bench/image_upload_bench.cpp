// "images.upload" of a 1 GiB body of unknown length (sent chunked) into a loopback image
// service that reads and counts every byte without keeping it, against `curl -T` of the same
// file to the same service (the baseline, measured in the same run; the two in turn, ending with
// the ratio of their throughputs). The service answers "Expect: 100-continue" at once, as an
// HTTP/1.1 server does, so that neither client waits out its expect time-out. Counters: the
// throughput (bytes_per_second), "peak_rss_above_idle_mib" (the process's resident memory while
// streaming, above what it held before the first upload; sampled by a thread that runs beside
// the whole benchmark, outside the timed loop), and "bytes" (what the service counted; it must
// equal the file's size).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "bench/paired.h"
#include "connector/internal/openstack/sdi/client.h"
#include "connector/internal/zvchttp/client_builder.h"
#include "pkg/clocking/clock.h"
#include "pkg/logcore/context.h"

namespace {

constexpr int64_t kSize = int64_t{1} << 30;
constexpr int kRounds = 3;
const char* const kFile = "/tmp/tethermill-image-upload-bench.bin";

class DiscardSink final : public logcore::Sink {
 public:
  void Write(logcore::Record) override {}
};

// The identity and image services on one loopback port, just enough for a login and uploads:
// the token answer names this port as the "image" endpoint; an upload's body is read to its
// end (chunked or by Content-Length), counted and dropped, and answered 204.
class StreamingImageService {
 public:
  StreamingImageService() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    // The listening socket is bound to port zero on loopback, so the kernel picks a free port and
    // getsockname reads it back; if any of these calls fails, port_ stays 0 and no serving thread
    // starts.
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Setting stop_ and then shutting down the listening socket makes a blocked accept fail, so
  // Serve returns and the join can finish; while a connection is still being handled, the join
  // also waits for that peer to close.
  ~StreamingImageService() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int64_t LastUpload() const { return last_; }

 private:
  // Buffered reader over one accepted socket: the bytes from pos to the end of buf are read but
  // not yet consumed.
  struct Conn {
    int fd;
    std::string buf;
    size_t pos = 0;
    // The buffer is emptied only once fully consumed; otherwise new bytes are appended, so a line
    // split across two reads stays whole. False at end of stream or on a read error.
    bool Fill() {
      if (pos == buf.size()) {
        buf.clear();
        pos = 0;
      }
      char tmp[1 << 16];
      ssize_t n = read(fd, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
    bool Line(std::string& out) {
      for (;;) {
        size_t eol = buf.find("\r\n", pos);
        if (eol != std::string::npos) {
          out = buf.substr(pos, eol - pos);
          pos = eol + 2;
          return true;
        }
        if (!Fill()) return false;
      }
    }
    // Reads n bytes, keeping them in `keep` when given; false when the peer is gone.
    bool Bytes(int64_t n, std::string* keep) {
      // With keep null, a 1 GiB body passes through in reads of at most 64 KiB, so buf stays small
      // however large n is.
      while (n > 0) {
        if (pos == buf.size() && !Fill()) return false;
        const size_t take = std::min<size_t>(buf.size() - pos, static_cast<size_t>(n));
        if (keep) keep->append(buf, pos, take);
        pos += take;
        n -= static_cast<int64_t>(take);
      }
      return true;
    }
  };

  // Connections are served one at a time: a second connection waits in the backlog until the
  // current peer closes.
  void Serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      Conn conn{c};
      while (Handle(conn)) {
      }
      close(c);
    }
  }

  static void Write(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = write(fd, s.data() + off, s.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  // Reads one request's header lines up to the blank line, then its body; false when the peer is
  // gone, which ends the connection in Serve.
  bool Handle(Conn& c) {
    std::string line;
    if (!c.Line(line)) return false;
    const bool token = line.rfind("POST /v3/auth/tokens ", 0) == 0;
    int64_t length = 0;
    bool chunked = false;
    bool expect_continue = false;
    for (;;) {
      if (!c.Line(line)) return false;
      if (line.empty()) break;
      std::string lower = line;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // "content-length:" is 15 characters, and stoll skips the leading space, so "Content-Length:
      // 42" gives 42.
      if (lower.rfind("content-length:", 0) == 0) length = std::stoll(line.substr(15));
      if (lower.rfind("transfer-encoding:", 0) == 0) chunked = lower.find("chunked") != lower.npos;
      if (lower.rfind("expect:", 0) == 0)
        expect_continue = lower.find("100-continue") != lower.npos;
    }
    // Sent before any body byte is read, because the client holds the body back until it sees this
    // answer.
    if (expect_continue) Write(c.fd, "HTTP/1.1 100 Continue\r\n\r\n");
    int64_t counted = 0;
    if (chunked) {
      for (;;) {
        if (!c.Line(line)) return false;
        // Chunk sizes are hexadecimal, so "10000" gives 65536; stoll stops at a ';' extension.
        const int64_t n = std::stoll(line, nullptr, 16);
        if (n == 0) {
          // After the last chunk, trailer lines are skipped up to the blank line that ends the
          // body.
          while (c.Line(line) && !line.empty()) {
          }
          break;
        }
        // The CRLF that follows each chunk's data is consumed as an empty line.
        if (!c.Bytes(n, nullptr) || !c.Line(line)) return false;
        counted += n;
      }
    } else {
      if (!c.Bytes(length, nullptr)) return false;
      counted = length;
    }
    // The catalog names this same port, plus "/image", as the image endpoint, so the uploads after
    // the login come back to this service.
    if (token) {
      const std::string body =
          R"({"token":{"expires_at":"2099-01-01T00:00:00.000000Z","methods":["password"],)"
          R"("user":{"id":"u","name":"admin","domain":{"id":"d"}},"domain":{"id":"d","name":"D"},)"
          R"("roles":[],"catalog":[{"id":"s","type":"image","name":"glance","endpoints":[)"
          R"({"id":"e","interface":"internal","region":"R","region_id":"R","url":")" +
          Base() + R"(/image"}]}]}})";
      Write(c.fd,
            "HTTP/1.1 201 Created\r\nX-Subject-Token: tok\r\nContent-Type: "
            "application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    } else {
      // Only requests other than the login set last_, so LastUpload reports the last upload's byte
      // count.
      last_ = counted;
      Write(c.fd, "HTTP/1.1 204 No Content\r\n\r\n");
    }
    return true;
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> last_{0};
  std::thread thread_;
};

// The file's bytes, read with plain reads.
class FileBody final : public httpc::Body {
 public:
  // A failed open leaves fd_ at -1, and every Read then fails.
  explicit FileBody(const char* path) : fd_(open(path, O_RDONLY)) {}
  ~FileBody() override { (void)Close(); }
  core::Result<size_t> Read(char* buf, size_t n) override {
    if (fd_ < 0) return core::New("file is not open");
    // A read returning 0 at end of file tells the caller the body has ended.
    ssize_t r = read(fd_, buf, n);
    if (r < 0) return core::New("read failed");
    return static_cast<size_t>(r);
  }
  core::Error Close() override {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return {};
  }

 private:
  int fd_;
};

// An existing file of exactly kSize bytes is reused; otherwise one 1 MiB block is written 1024
// times to make kSize bytes.
bool EnsureFile() {
  std::ifstream in(kFile, std::ios::binary | std::ios::ate);
  if (in && in.tellg() == kSize) return true;
  std::ofstream out(kFile, std::ios::binary | std::ios::trunc);
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 31 + 7) % 251);
  for (int64_t w = 0; w < kSize; w += static_cast<int64_t>(block.size())) out << block;
  return static_cast<bool>(out);
}

// VmRSS is given in kB; stoll skips the spaces after "VmRSS:" and stops at " kB". Returns 0 when
// the line is absent.
int64_t RssKiB() {
  std::ifstream s("/proc/self/status");
  std::string line;
  while (std::getline(s, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

void BM_ImagesUploadUnknownLength(benchmark::State& state) {
  if (!EnsureFile()) {
    state.SkipWithError("cannot write the data file");
    return;
  }
  StreamingImageService svc;
  core::Context ctx = logcore::WithLogger(
      core::Context::Background(),
      logcore::Logger(std::make_shared<DiscardSink>(), logcore::Level::kInfo, false));
  httpc::Client http =
      zvchttp::NewClientBuilder(zvchttp::TestingSwitches{}, "tethermill/0.0.0+0", clocking::Real())
          .WithNoRepeat()
          .Build();
  sdi::Credentials creds;
  creds.username = "admin";
  creds.password = core::Secret("pw");
  creds.domain_id = "d";
  creds.scope.domain_id = "d";
  auto url = urlx::Parse(svc.Base() + "/v3");
  // The login posts to /v3/auth/tokens on the fake service; the "internal" interface matches the
  // one catalog endpoint it returns.
  auto c =
      sdi::Authenticate(ctx, *url, http, creds, {sdi::WithCommonEndpointOpts({"", "internal"})});
  if (!c.ok()) {
    state.SkipWithError(c.error().text().c_str());
    return;
  }
  const sdi::ImageServiceImages images = c->client.ImageService("", {}).Images();
  // Each call to the factory opens the file afresh, so every upload starts at byte 0; the length
  // -1 leaves the size unknown.
  const sdi::ImageData data{
      [] { return core::Result<httpc::BodyPtr>(std::make_shared<FileBody>(kFile)); }, -1};
  // Taken before the sampler starts and before any upload, so peak counts only what streaming
  // adds.
  const int64_t idle = RssKiB();
  std::atomic<int64_t> peak{0};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      // Only this thread writes peak, so the separate load and store cannot lose a larger value.
      peak = std::max(peak.load(), RssKiB() - idle);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (auto _ : state) {
    auto sent = images.Upload(ctx, "bench-image", data);
    // All three must hold: the call succeeded, the client reports kSize bytes sent, and the
    // service counted kSize bytes.
    if (!sent.ok() || *sent != kSize || svc.LastUpload() != kSize) {
      state.SkipWithError(sent.ok() ? "size mismatch" : sent.error().text().c_str());
      break;
    }
  }
  // The sampler is stopped and joined before peak is read for the counter.
  done = true;
  sampler.join();
  state.SetBytesProcessed(state.iterations() * kSize);
  state.counters["bytes"] = static_cast<double>(svc.LastUpload());
  state.counters["peak_rss_above_idle_mib"] = static_cast<double>(peak.load()) / 1024.0;
  c->close();
}

void BM_CurlUploadSameFile(benchmark::State& state) {
  if (!EnsureFile()) {
    state.SkipWithError("cannot write the data file");
    return;
  }
  StreamingImageService svc;
  // curl -T sends the file with its length known; the service counts any request other than the
  // login as an upload, whatever the path or token.
  const std::string cmd = "curl -sS --noproxy '*' -o /dev/null -T " + std::string(kFile) +
                          " -H 'X-Auth-Token: tok' -H 'Content-Type: application/octet-stream' " +
                          svc.Base() + "/image/v2/images/bench-image/file";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0 || svc.LastUpload() != kSize) {
      state.SkipWithError("curl upload failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  state.counters["bytes"] = static_cast<double>(svc.LastUpload());
}

// Both are registered with two iterations each, the baseline first.
void RegisterRound() {
  for (auto [name, fn] :
       {std::pair{"BM_CurlUploadSameFile", &BM_CurlUploadSameFile},
        std::pair{"BM_ImagesUploadUnknownLength", &BM_ImagesUploadUnknownLength}}) {
    benchmark::RegisterBenchmark(name, fn)
        ->Iterations(2)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  return benchpair::Main(argc, argv, kRounds,
                         {{"BM_ImagesUploadUnknownLength", "BM_CurlUploadSameFile",
                           benchpair::Figure::kBytesPerSecond, ""}},
                         RegisterRound);
}
