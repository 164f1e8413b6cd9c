// Identity-provider token validation with a warm key cache, one thread: the parser (decoding,
// audience and issuer checks, the cached key, RS256 verify, time claims) against a bare
// OpenSSL RSA-2048 verify loop over the same signatures, measured in the same run. "vs_bare"
// is the parser's rate over the bare rate (the goal is at least 0.8). Run pinned to one core:
//   taskset -c 2 build/release/idp_token_bench
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/clocking/clock.h"
#include "pkg/idp_token/claims.h"
#include "pkg/idp_token/jwks_loader.h"
#include "pkg/idp_token/jws.h"
#include "pkg/idp_token/parser.h"
#include "testing/cloudfake/openid_issuer.h"

namespace {

constexpr int kTokens = 256;

// The fake issuer, its tokens and a parser that has fetched its key once.
struct Setup {
  cloudfake::OpenIdIssuer idp;
  std::vector<std::string> tokens;
  std::shared_ptr<idp_token::Parser> parser;
  idp_token::PublicKey key;
  bool ok = false;

  Setup() {
    if (idp.AddRsaKey("k1", 2048)) return;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    for (int i = 0; i < kTokens; ++i) {
      tokens.push_back(idp.Sign({{"iss", "https://idp"},
                                 {"sub", "user-" + std::to_string(i)},
                                 {"aud", "tethermill"},
                                 {"exp", now + 3600},
                                 {"iat", now},
                                 {"jti", std::to_string(i)},
                                 {"scope", {{{"tid", "t1"}, {"role", "admin"}}}}},
                                "k1"));
    }
    httpc::TransportOptions t;
    t.tls.extra_ca_pem = idp.CaPem();
    auto transport = httpc::Transport::Create(t);
    idp_token::ParserOptions o;
    o.audiences = {"tethermill"};
    o.transport = transport;
    auto p = idp_token::NewParser({{"https://idp", idp.Address()}}, o);
    if (!p.ok()) return;
    parser = *p;
    for (const auto& tok : tokens) {
      if (!parser->Parse(core::Context::Background(), tok).ok()) return;
    }
    // The same key, for the bare loop.
    auto keys =
        idp_token::NewStdJwksLoader(
            httpc::Client(httpc::AsSender(transport), std::chrono::seconds(5), clocking::Real()),
            idp.Address())
            ->GetJwks(core::Context::Background());
    if (!keys.ok() || keys->empty()) return;
    auto k = idp_token::RSAPublicKey(keys->front());
    if (!k.ok()) return;
    key = *k;
    ok = true;
  }
};

Setup& Shared() {
  static Setup s;
  return s;
}

// The CPU time of the calling thread: the machine may be shared, so both rates are per CPU
// second of this thread.
std::chrono::nanoseconds ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

double Rate(int64_t n, std::chrono::nanoseconds d) {
  return static_cast<double>(n) / std::chrono::duration<double>(d).count();
}

// The baseline: what verifying a token's signature alone costs with OpenSSL.
bool BareVerify(const idp_token::PublicKey& key, const std::string& input,
                const std::string& signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(), reinterpret_cast<const unsigned char*>(input.data()),
                             input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// Each iteration runs a block of bare verifies and then a block of parses of the same tokens,
// so that a change in the machine's load falls on both alike. Rates are tokens per CPU second.
void BM_ParseWarmCacheVsBareVerify(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.ok) {
    state.SkipWithError("setup failed");
    return;
  }
  struct Signed {
    std::string input;
    std::string signature;
  };
  std::vector<Signed> sigs;
  for (const auto& tok : s.tokens) {
    auto jws = idp_token::DecodeCompact(tok);
    sigs.push_back({jws->signing_input, jws->signature});
  }
  const auto ctx = core::Context::Background();
  const size_t fetches = s.idp.KeySetFetches();
  std::chrono::nanoseconds bare{0}, parse{0};
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = ThreadCpu();
    for (const auto& sig : sigs) {
      if (!BareVerify(s.key, sig.input, sig.signature)) {
        state.SkipWithError("signature did not verify");
        return;
      }
    }
    auto t1 = ThreadCpu();
    for (const auto& tok : s.tokens) {
      auto claims = s.parser->Parse(ctx, tok);
      if (!claims.ok()) {
        state.SkipWithError(claims.error().text().c_str());
        return;
      }
      benchmark::DoNotOptimize(claims);
    }
    auto t2 = ThreadCpu();
    bare += t1 - t0;
    parse += t2 - t1;
    n += static_cast<int64_t>(s.tokens.size());
  }
  state.counters["parse_tokens_per_s"] = Rate(n, parse);
  state.counters["bare_tokens_per_s"] = Rate(n, bare);
  state.counters["vs_bare"] = Rate(n, parse) / Rate(n, bare);
  // A warm cache downloads nothing.
  state.counters["key_set_fetches"] = static_cast<double>(s.idp.KeySetFetches() - fetches);
}

// The decoding part of a parse alone (token and claims), to show where the rest goes.
void BM_DecodeOnly(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.ok) {
    state.SkipWithError("setup failed");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    auto jws = idp_token::DecodeCompact(s.tokens[i++ % s.tokens.size()]);
    auto claims = idp_token::DecodeClaims(jws->payload);
    benchmark::DoNotOptimize(claims);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ParseWarmCacheVsBareVerify)->Iterations(80)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeOnly)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
