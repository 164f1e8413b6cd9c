// The appliance image's way into the image service: a 1 GiB stored zip entry read over
// loopback HTTPS range requests (the download-area fake) and streamed by the image cache into
// the image service fake, against a baseline of libcurl downloading the entry's byte range and
// uploading it as it arrives (two transfers joined by a 1 MiB buffer; no "Expect:
// 100-continue" stall, CURLOPT_NOSIGNAL), measured in the same run. The image service only
// counts the bytes here, so the transfer path is what is measured. The run ends with the
// throughput ratio (target: at least 0.8), the growth of the resident memory during the cache's
// uploads (target: at most 32 MiB) and the range requests per upload; the exit code is 1 when
// an upload failed.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "bench/paired.h"
#include "connector/pkg/va/vaimg/cache.h"
#include "pkg/clocking/clock.h"
#include "pkg/http/httpc/transport.h"
#include "pkg/logcore/context.h"
#include "testing/appliancefake/download_area.h"
#include "testing/appliancefake/synthetic_zip.h"
#include "testing/clusterfake/glance.h"
#include "testing/clusterfake/sdi_env.h"

namespace {

constexpr uint64_t kEntrySize = uint64_t{1} << 30;
constexpr int kPairs = 3;
const char* const kMeasured = "cache_streaming_upload";
const char* const kBaseline = "curl_range_download_and_upload";

int64_t RssKiB() {
  std::ifstream s("/proc/self/status");
  std::string line;
  while (std::getline(s, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

class DiscardSink final : public logcore::Sink {
 public:
  void Write(logcore::Record) override {}
};

struct Env {
  Env() {
    glance.StreamUploads(/*hash=*/false);
    auto c = sdi.Login();
    if (c.ok()) images = c->ImageService("", {}).Images();
    login_error = c.error();
    httpc::TlsConfig tls;
    tls.extra_ca_pem = download.CaPem();
    archive_client = httpc::ClientBuilder(clocking::Real()).WithTLSConfig(tls).Build();
    url = area.AddArchive("/24.10.2/KPXAppliance.zip", zip, served);
    // Where the entry's data starts: its local header is the first record of the archive.
    entry_offset = 30 + std::string("KPXAppliance.qcow2").size();
    ca_path = "/tmp/tethermill-zip-bench-ca.pem";
    std::ofstream(ca_path) << download.CaPem();
  }

  tmtest::SdiEnv sdi;
  clusterfake::Glance glance{sdi.keystone};
  sdi::ImageServiceImages images;
  core::Error login_error;
  httpfake::Server download{appliancefake::HttpsOptions()};
  appliancefake::DownloadArea area{download};
  std::shared_ptr<const appliancefake::SyntheticZip> zip =
      std::make_shared<const appliancefake::SyntheticZip>(std::vector<appliancefake::ZipItem>{
          appliancefake::ZipItem::Pattern("KPXAppliance.qcow2", kEntrySize),
          appliancefake::ZipItem::Bytes("README", "read me")});
  std::shared_ptr<appliancefake::ArchiveControl> served =
      std::make_shared<appliancefake::ArchiveControl>();
  httpc::Client archive_client;
  std::string url;
  uint64_t entry_offset = 0;
  std::string ca_path;
  int version = 0;
  bool failed = false;
  double peak_growth_mib = 0;
  std::vector<double> requests_per_upload;
};

Env* env = nullptr;

void BM_CacheStreamingUpload(benchmark::State& state) {
  if (env->login_error) {
    state.SkipWithError(env->login_error.text().c_str());
    env->failed = true;
    return;
  }
  core::Context ctx = logcore::WithLogger(
      core::Context::Background(),
      logcore::Logger(std::make_shared<DiscardSink>(), logcore::Level::kInfo, false));
  for (auto _ : state) {
    vaimg::Cache cache = vaimg::NewCache(vaimg::GlanceImagesOf(env->images), "KPXAppliance",
                                         {vaimg::WithHTTPClient(env->archive_client)});
    const uint64_t before = env->served->requests;
    const int64_t idle = RssKiB();
    int64_t peak = 0;
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak, RssKiB() - idle);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    auto lease = cache.AcquireImage(ctx, env->url,
                                    vaimg::ImageVersion("1.0." + std::to_string(++env->version)),
                                    [] { return progress::Discarder(); });
    done = true;
    sampler.join();
    if (!lease.ok() || env->glance.Uploads().back().bytes != kEntrySize) {
      state.SkipWithError(lease.ok() ? "size mismatch" : lease.error().text().c_str());
      env->failed = true;
      break;
    }
    env->peak_growth_mib = std::max(env->peak_growth_mib, static_cast<double>(peak) / 1024.0);
    env->requests_per_upload.push_back(static_cast<double>(env->served->requests - before));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kEntrySize));
}

// A 1 MiB buffer between the download's writes and the upload's reads.
struct Pipe {
  std::mutex mu;
  std::condition_variable cv;
  std::string buf;
  bool closed = false;
  static constexpr size_t kCap = 1 << 20;

  static size_t Write(char* p, size_t size, size_t n, void* user) {
    auto* self = static_cast<Pipe*>(user);
    const size_t len = size * n;
    std::unique_lock l(self->mu);
    self->cv.wait(l, [&] { return self->buf.size() + len <= kCap || self->buf.empty(); });
    self->buf.append(p, len);
    self->cv.notify_all();
    return len;
  }
  static size_t Read(char* p, size_t size, size_t n, void* user) {
    auto* self = static_cast<Pipe*>(user);
    std::unique_lock l(self->mu);
    self->cv.wait(l, [&] { return !self->buf.empty() || self->closed; });
    const size_t k = std::min(size * n, self->buf.size());
    std::copy(self->buf.begin(), self->buf.begin() + static_cast<long>(k), p);
    self->buf.erase(0, k);
    self->cv.notify_all();
    return k;
  }
  void Close() {
    std::lock_guard l(mu);
    closed = true;
    cv.notify_all();
  }
};

void BM_CurlRangeDownloadAndUpload(benchmark::State& state) {
  auto images = env->images;
  core::Context ctx = core::Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    auto img = images.Create(
        ctx, {.name = "baseline", .container_format = "bare", .disk_format = "qcow2"});
    state.ResumeTiming();
    if (!img.ok()) {
      state.SkipWithError(img.error().text().c_str());
      env->failed = true;
      break;
    }
    Pipe pipe;
    CURLcode down_rc = CURLE_OK;
    std::thread down([&] {
      CURL* h = curl_easy_init();
      const std::string range = std::to_string(env->entry_offset) + "-" +
                                std::to_string(env->entry_offset + kEntrySize - 1);
      curl_easy_setopt(h, CURLOPT_URL, env->url.c_str());
      curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
      curl_easy_setopt(h, CURLOPT_CAINFO, env->ca_path.c_str());
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Pipe::Write);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &pipe);
      down_rc = curl_easy_perform(h);
      curl_easy_cleanup(h);
      pipe.Close();
    });
    CURL* up = curl_easy_init();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
    headers = curl_slist_append(headers, "Expect:");
    const std::string token = "X-Auth-Token: " + env->sdi.keystone.Issued().back();
    headers = curl_slist_append(headers, token.c_str());
    // The image service's address as the catalog names it (the upload front).
    const std::string file_url = env->glance.Url() + "/v2/images/" + img->id + "/file";
    curl_easy_setopt(up, CURLOPT_URL, file_url.c_str());
    curl_easy_setopt(up, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(up, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(kEntrySize));
    curl_easy_setopt(up, CURLOPT_READFUNCTION, &Pipe::Read);
    curl_easy_setopt(up, CURLOPT_READDATA, &pipe);
    curl_easy_setopt(up, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(up, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(up, CURLOPT_PROXY, "");
    const CURLcode up_rc = curl_easy_perform(up);
    curl_slist_free_all(headers);
    curl_easy_cleanup(up);
    down.join();
    if (down_rc != CURLE_OK || up_rc != CURLE_OK ||
        env->glance.Uploads().back().bytes != kEntrySize) {
      state.SkipWithError("curl transfer failed");
      env->failed = true;
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kEntrySize));
}

// The two alternate, so that a change in the load of the machine falls on both alike.
// One round: the baseline, then the cache's upload.
void RegisterRound() {
  benchmark::RegisterBenchmark(kBaseline, &BM_CurlRangeDownloadAndUpload)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(kMeasured, &BM_CacheStreamingUpload)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto e = std::make_unique<Env>();
  env = e.get();
  const int code = benchpair::Main(
      argc, argv, kPairs,
      {{kMeasured, kBaseline, benchpair::Figure::kBytesPerSecond, ">= 0.80"}}, RegisterRound);
  std::printf("resident memory growth during the cache's uploads: %.1f MiB (target <= 32)\n",
              env->peak_growth_mib);
  for (double r : env->requests_per_upload) std::printf("range requests per upload: %.0f\n", r);
  const bool failed = env->failed;
  env = nullptr;
  return code != 0 ? code : (failed ? 1 : 0);
}
