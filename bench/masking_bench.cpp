// Log records per second with 0, 100 and 1,000 secrets held, each record the daemon's own
// fields (method, address, status, duration) and a peer's error body masked where it enters
// (core::MaskHeldSecrets, as the HTTP clients mask an answer): the cost of a record must not grow
// with the secrets held (target: 1,000 held within 1.3x of none). The previous masking, one
// search per held value and per string field under one process-wide mutex, is measured in the
// same run as the named baseline "Linear".
//
// The held set as the daemon ages: 4,096 tokens of one issuer (a shared head of about 90
// bytes, then their own claims and signature, as the identity provider's and the cloud's
// tokens are). The time to add one value and mask one record after it, at 4,096 held against
// at 10 (target: within 2x); the time to mask a KiB of text that carries tokens of the same
// issuer (not held) against a KiB of plain text, at 4,096 held (target: within 2x). Before the
// runs, the masking's memory (the heap it holds) at 4,096 values of 200 and of 900 bytes,
// dropped but still masked (target: under 16 MiB at 900 bytes).
//
// First of all, the idle cost of the masking in a process that holds what the daemon holds once
// started (its configuration's passwords and keys, the cluster's token): the private dirty
// memory of this process (/proc/self/smaps_rollup) with those values held and a record masked,
// against the named baseline "before", the same process before the masking's index is made
// (goal: at most 64 KiB more; the daemon idles at about 2.2 MiB private dirty without it).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/paired.h"
#include "pkg/core/held_secrets.h"
#include "pkg/logcore/field.h"
#include "pkg/logcore/logger.h"

namespace {

constexpr int kRounds = 3;
constexpr int kThreads = 4;

// A sink that only counts: the figure is the logger's and the masking's, not a writer's.
class CountingSink final : public logcore::Sink {
 public:
  void Write(logcore::Record) override { written_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> written_{0};
};

// The held values: tokens, client secrets and passwords of the shapes the daemon holds (a
// password with a quote, a backslash and a non-ASCII letter has more forms to look for), and
// one password of the shortest length masked, which sets the step of the scan for short forms.
std::vector<std::string> HeldValues(int n) {
  std::vector<std::string> out;
  if (n > 0) out.push_back("k9#Lm2$x");
  for (int i = 1; i < n; ++i) {
    switch (i % 3) {
      case 0:
        out.push_back("eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ0ZW5hbnQt" + std::to_string(i) +
                      "In0.c2lnbmF0dXJl");
        break;
      case 1:
        out.push_back("client-secret-" + std::to_string(i) + "-Zq8vR2kLw9");
        break;
      default:
        out.push_back("P\"ass\\w\xC3\xB6rd-" + std::to_string(i));
    }
  }
  return out;
}

// The previous masking, kept as the baseline: a set of values under one mutex, searched one
// value after another in every string field.
class LinearMasking {
 public:
  void Set(const std::vector<std::string>& values) {
    std::lock_guard lock(mu_);
    held_.clear();
    for (const std::string& v : values) ++held_[v];
  }
  std::string Mask(std::string text) {
    if (text.size() < core::kMinHeldMasked) return text;
    std::lock_guard lock(mu_);
    for (const auto& [value, n] : held_) {
      if (value.size() > text.size()) continue;
      for (size_t at = text.find(value); at != std::string::npos; at = text.find(value, at)) {
        text.replace(at, value.size(), core::kMaskedSecret);
        at += core::kMaskedSecret.size();
      }
    }
    return text;
  }

 private:
  struct LongestFirst {
    bool operator()(const std::string& a, const std::string& b) const {
      return a.size() != b.size() ? a.size() > b.size() : a < b;
    }
  };
  std::mutex mu_;
  std::map<std::string, int64_t, LongestFirst> held_;
};

LinearMasking& Linear() {
  static LinearMasking m;
  return m;
}

const std::string kPeerBody =
    R"({"error":{"domain":"task-manager","code":"badRequest","message":"the request )"
    R"(carries no valid token for tenant 5f0c2a9e-8d3b-4c1e-9a77-0b6e2f4d1c38; see )"
    R"(https://docs.example/errors/badRequest","context":{"queue":"provisioning"}}})";

// Forgets the values of `held` at once: dropped as expired, then every expired value forgotten.
void ForgetAll(std::vector<core::Secret>& held) {
  for (const core::Secret& s : held) {
    core::MaskDroppedUntil(s, std::chrono::system_clock::now() - std::chrono::seconds(1));
  }
  held.clear();
  core::ForgetExpiredSecrets();
}

// The held set of one benchmark: made before it runs, and forgotten after, so that the next
// benchmark starts from none.
class HeldSet {
 public:
  explicit HeldSet(std::vector<std::string> values) {
    held_.reserve(values.size());
    for (std::string& v : values) held_.emplace_back(std::move(v));
  }
  ~HeldSet() { ForgetAll(held_); }

 private:
  std::vector<core::Secret> held_;
};

const logcore::Logger& TheLogger() {
  static const logcore::Logger log(std::make_shared<CountingSink>(), logcore::Level::kInfo);
  return log;
}

void LogRecord(const logcore::Logger& log, std::string body) {
  log.Info(
      "got response",
      {logcore::Str("method", "POST"),
       logcore::Str("url", "https://cloud.example/api/task-manager/v2/tasks/1234/start"),
       logcore::Int("status-code", 400), logcore::Dur("duration", std::chrono::milliseconds(12)),
       logcore::Str("body", std::move(body))});
}

std::unique_ptr<HeldSet> held_now;

void Setup(const benchmark::State& state) {
  held_now = std::make_unique<HeldSet>(HeldValues(static_cast<int>(state.range(0))));
  // The index is built once, before the timing, as the first record after a change does.
  benchmark::DoNotOptimize(core::MaskHeldSecrets(kPeerBody));
}
void Teardown(const benchmark::State&) { held_now.reset(); }

void SetupLinear(const benchmark::State& state) {
  Linear().Set(HeldValues(static_cast<int>(state.range(0))));
}
void TeardownLinear(const benchmark::State&) { Linear().Set({}); }

// Masked where it enters, then logged.
void BM_Record(benchmark::State& state) {
  const logcore::Logger& log = TheLogger();
  for (auto _ : state) LogRecord(log, core::MaskHeldSecrets(kPeerBody));
  state.SetItemsProcessed(state.iterations());
}

// Every string field masked by the linear search, as the logger did.
void BM_LinearRecord(benchmark::State& state) {
  const logcore::Logger& log = TheLogger();
  LinearMasking& m = Linear();
  for (auto _ : state) {
    std::vector<logcore::Field> fields = {
        logcore::Str("method", m.Mask("POST")),
        logcore::Str("url", m.Mask("https://cloud.example/api/task-manager/v2/tasks/1234/start")),
        logcore::Int("status-code", 400), logcore::Dur("duration", std::chrono::milliseconds(12)),
        logcore::Str("body", m.Mask(kPeerBody))};
    log.Info("got response", std::move(fields));
  }
  state.SetItemsProcessed(state.iterations());
}

// Tokens of one issuer, `size` bytes each: a head that all share (the header and the first
// claims), then claims and a signature of their own, in the URL-safe alphabet of such tokens.
class IssuerTokens {
 public:
  explicit IssuerTokens(uint64_t seed) : rng_(seed) {}
  static const std::string& Head() {
    static const std::string head =
        "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCIsImtpZCI6ImlkcC1rZXktMSJ9."
        "eyJpc3MiOiJodHRwczovL2lkcC5leGFtcGxlL3JlYWxtIiwic3ViIjoi";
    return head;
  }
  std::string Next(size_t size) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string t = Head();
    while (t.size() < size) {
      t += t.size() == size - 44 ? '.' : kAlphabet[rng_() % 64];
    }
    return t;
  }

 private:
  std::mt19937_64 rng_;
};

constexpr size_t kTokenSize = 200;
constexpr int kAged = 4096;

void SetupTokens(const benchmark::State& state) {
  IssuerTokens tokens(1);
  std::vector<std::string> values;
  for (int64_t i = 0; i < state.range(0); ++i) values.push_back(tokens.Next(kTokenSize));
  held_now = std::make_unique<HeldSet>(std::move(values));
  benchmark::DoNotOptimize(core::MaskHeldSecrets(kPeerBody));
}

// Adds a value (a new token of the issuer) and masks one record after it, as a daemon does
// between two fetches of a token; the values added are forgotten, untimed, by batches.
void BM_AddThenMask(benchmark::State& state) {
  constexpr size_t kBatch = 64;
  static uint64_t seed = 1000;
  IssuerTokens fresh(++seed);
  std::vector<std::string> values;
  std::vector<core::Secret> added;
  added.reserve(kBatch);
  for (auto _ : state) {
    if (added.size() == values.size()) {
      state.PauseTiming();
      ForgetAll(added);
      values.clear();
      for (size_t i = 0; i < kBatch; ++i) values.push_back(fresh.Next(kTokenSize));
      state.ResumeTiming();
    }
    added.emplace_back(values[added.size()]);
    benchmark::DoNotOptimize(core::MaskHeldSecrets(kPeerBody));
  }
  ForgetAll(added);
}

// About a KiB of a peer's text: plain, or listing tokens of the held ones' issuer that are not
// held (a session list, a rejected token quoted back).
const std::string& KiBText(bool same_issuer) {
  static const std::string plain = [] {
    std::string t;
    while (t.size() < 1024) t += kPeerBody;
    return t;
  }();
  static const std::string issuer = [] {
    IssuerTokens others(99);
    std::string t = R"({"error":"invalid_grant","sessions":[)";
    while (t.size() < 1024) t += "\"" + others.Next(kTokenSize) + "\",";
    return t + "]}";
  }();
  return same_issuer ? issuer : plain;
}

void BM_MaskKiB(benchmark::State& state) {
  const std::string& text = KiBText(state.range(1) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(core::MaskHeldSecrets(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// The heap in use, in bytes.
size_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The heap the masking holds for 4,096 values of `size` bytes that nobody holds any more and
// that stay masked: the forms and the index, nothing of the Secrets that held them.
double MaskingMiB(size_t size) {
  IssuerTokens tokens(size);
  std::vector<std::string> values;
  for (int i = 0; i < kAged; ++i) values.push_back(tokens.Next(size));
  benchmark::DoNotOptimize(core::MaskHeldSecrets(kPeerBody));
  malloc_trim(0);
  const size_t before = HeapInUse();
  std::vector<core::Secret> held;
  held.reserve(values.size());
  for (const std::string& v : values) held.emplace_back(v);
  // A record masked on each of a few threads, as a daemon's workers do.
  for (int t = 0; t < 4; ++t) {
    std::thread([] { benchmark::DoNotOptimize(core::MaskHeldSecrets(kPeerBody)); }).join();
  }
  const auto until = std::chrono::system_clock::now() + std::chrono::hours(1);
  for (const core::Secret& s : held) core::MaskDroppedUntil(s, until);
  held = {};
  benchmark::DoNotOptimize(core::MaskHeldSecrets(kPeerBody));
  const size_t after = HeapInUse();
  for (const std::string& v : values) held.emplace_back(v);
  ForgetAll(held);
  return static_cast<double>(after - before) / (1 << 20);
}

// The private dirty memory of this process, in KiB.
long PrivateDirtyKiB() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string key;
  long kib = 0;
  while (in >> key) {
    if (key == "Private_Dirty:") {
      in >> kib;
      return kib;
    }
    in.ignore(1 << 20, '\n');
  }
  return -1;
}

// The values the daemon holds once started, in their shapes: the database password, the two
// keys of the encrypted client-secret columns (Base64 text of 32 bytes), the cluster's and the
// appliance's root passwords, the identity provider's client secret and the OpenStack token the
// login got, with the token of the cluster's panel; and a few more for what a deployment adds.
std::vector<std::string> StartValues() {
  std::vector<std::string> v = {
      "db-password-Tq3#x9",
      "q7V1m0Jk3lR9x2Zb8cN4+e6Y/oP5sA1wH3dF7gK9uL0=",
      "Z2VuZXJhdGVkLWtleS1mb3ItdGhlLW9pZGMtY29sdW1u=",
      "cluster-admin-password-19",
      "root-Pässword\"2024",
      "oidc-client-secret-9f8e7d6c5b4a39281706",
      "gAAAAABnW3xY" + std::string(170, 'k') + "-Qz_8",
      "panel-session-3c2b1a09f8e7d6c5b4a3",
  };
  for (int i = 0; i < 8; ++i) v.push_back("deployment-secret-" + std::to_string(i) + "-x7Yq2W");
  return v;
}

// The idle cost of the start's held values: private dirty KiB before the index is made and
// after, with the values held and a record masked.
struct IdleCost {
  long before = 0;
  long after = 0;
  size_t values = 0;
};
IdleCost MeasureIdleCost(std::vector<core::Secret>& held) {
  IdleCost c;
  malloc_trim(0);
  c.before = PrivateDirtyKiB();
  const std::vector<std::string> values = StartValues();
  c.values = values.size();
  for (const std::string& v : values) held.emplace_back(v);
  benchmark::DoNotOptimize(core::MaskHeldSecrets(kPeerBody));
  c.after = PrivateDirtyKiB();
  return c;
}

// The name of a benchmark with `held` secrets on `threads` threads.
std::string Name(const char* bm, int held, int threads) {
  return std::string(bm) + "_held" + std::to_string(held) + "_threads" + std::to_string(threads);
}

void RegisterRound() {
  for (int held : {10, kAged}) {
    benchmark::RegisterBenchmark(("BM_AddThenMask_held" + std::to_string(held)).c_str(),
                                 BM_AddThenMask)
        ->Arg(held)
        ->Setup(SetupTokens)
        ->Teardown(Teardown);
  }
  for (const char* kind : {"plain", "same_issuer"}) {
    benchmark::RegisterBenchmark(("BM_MaskKiB_" + std::string(kind)).c_str(), BM_MaskKiB)
        ->Args({kAged, std::string(kind) == "plain" ? 0 : 1})
        ->Setup(SetupTokens)
        ->Teardown(Teardown);
  }
  for (int held : {0, 100, 1000}) {
    for (int threads : {1, kThreads}) {
      benchmark::RegisterBenchmark(Name("BM_Record", held, threads).c_str(), BM_Record)
          ->Arg(held)
          ->Threads(threads)
          ->UseRealTime()
          ->Setup(Setup)
          ->Teardown(Teardown);
    }
  }
  for (int held : {0, 100, 1000}) {
    for (int threads : {1, kThreads}) {
      benchmark::RegisterBenchmark(Name("BM_LinearRecord", held, threads).c_str(), BM_LinearRecord)
          ->Arg(held)
          ->Threads(threads)
          ->UseRealTime()
          ->Setup(SetupLinear)
          ->Teardown(TeardownLinear);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  using benchpair::Figure;
  // Before anything else: the index is made by the first value held.
  std::vector<core::Secret> start;
  const IdleCost idle = MeasureIdleCost(start);
  ForgetAll(start);
  // Before the other runs, so that the figures hold the index's table as it grows too.
  const double small = MaskingMiB(200);
  const double large = MaskingMiB(900);
  // One thread by the CPU time of a record (a loaded machine disturbs it less than the wall
  // time); four threads by the records per second of all four.
  std::vector<benchpair::Pair> pairs;
  pairs.emplace_back(Name("BM_Record", 100, 1), Name("BM_Record", 0, 1),
                     Figure::kCPUTimePerIteration, "");
  pairs.emplace_back(Name("BM_Record", 1000, 1), Name("BM_Record", 0, 1),
                     Figure::kCPUTimePerIteration, "<= 1.3");
  pairs.emplace_back(Name("BM_Record", 100, kThreads), Name("BM_Record", 0, kThreads),
                     Figure::kItemsPerSecond, "");
  pairs.emplace_back(Name("BM_Record", 1000, kThreads), Name("BM_Record", 0, kThreads),
                     Figure::kItemsPerSecond, ">= 0.77 (1,000 held within 1.3x of none)");
  for (int held : {100, 1000}) {
    pairs.emplace_back(Name("BM_LinearRecord", held, 1), Name("BM_Record", held, 1),
                       Figure::kCPUTimePerIteration, "(the previous masking against this one)");
    pairs.emplace_back(Name("BM_Record", held, kThreads), Name("BM_LinearRecord", held, kThreads),
                       Figure::kItemsPerSecond, "(this one against the previous masking)");
  }
  pairs.emplace_back("BM_AddThenMask_held" + std::to_string(kAged), "BM_AddThenMask_held10",
                     Figure::kCPUTimePerIteration, "<= 2 (adding at 4,096 held within 2x of 10)");
  pairs.emplace_back("BM_MaskKiB_same_issuer", "BM_MaskKiB_plain", Figure::kCPUTimePerIteration,
                     "<= 2 (text of the held tokens' issuer within 2x of plain text)");
  const int rc = benchpair::Main(argc, argv, kRounds, pairs, RegisterRound);
  std::printf(
      "masking memory at %d held values (heap): %.1f MiB of 200 bytes, %.1f MiB of 900 bytes; "
      "target under 16 MiB at 900 bytes\n",
      kAged, small, large);
  std::printf(
      "idle cost of the masking with the start's %zu held values (private dirty): %ld KiB, "
      "against %ld KiB before the index was made: +%ld KiB; goal at most +64 KiB\n",
      idle.values, idle.after, idle.before, idle.after - idle.before);
  return rc;
}
