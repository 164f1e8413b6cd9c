// Log records per second with 0, 100 and 1,000 secrets held, each record the daemon's own
// fields (method, address, status, duration) and a peer's error body masked where it enters
// (core::MaskHeldSecrets, as the HTTP clients mask an answer): the cost of a record must not grow
// with the secrets held (target: 1,000 held within 1.3x of none). The previous masking, one
// search per held value and per string field under one process-wide mutex, is measured in the
// same run as the named baseline "Linear".
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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

// The held set of one benchmark: made before it runs, and forgotten after, so that the next
// benchmark starts from none.
class HeldSet {
 public:
  explicit HeldSet(int n) {
    for (std::string& v : HeldValues(n)) held_.emplace_back(std::move(v));
  }
  ~HeldSet() {
    for (const core::Secret& s : held_) {
      core::MaskDroppedUntil(s, std::chrono::system_clock::now() - std::chrono::seconds(1));
    }
    held_.clear();
    core::ForgetExpiredSecrets();
  }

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
  held_now = std::make_unique<HeldSet>(static_cast<int>(state.range(0)));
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

// The name of a benchmark with `held` secrets on `threads` threads.
std::string Name(const char* bm, int held, int threads) {
  return std::string(bm) + "_held" + std::to_string(held) + "_threads" + std::to_string(threads);
}

void RegisterRound() {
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
  return benchpair::Main(argc, argv, kRounds, pairs, RegisterRound);
}
