/*
 * Implements Parser with TokenParser, which checks a token in a fixed order: decode the token and
 * its claims, then the algorithm, audience, trusted issuer, signature and times. Everything before
 * the signature check needs no network, so a token for another audience or issuer never causes a
 * download. RSA verifiers are cached in keys_ per (issuer, key id) and filled by Refresh through
 * the issuer's JwksLoader. Refresh is limited per issuer by last_fetch_ and serialized per issuer
 * by a mutex in fetch_turns_. mu_ guards the four maps and is released during downloads; a turn
 * mutex is always taken before mu_, never while mu_ is held.
 */
#include "pkg/idp_token/parser.h"

#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "pkg/clocking/clock.h"
#include "pkg/idp_token/jws.h"
#include "pkg/netx/httpx/transport_ex.h"
#include "pkg/strx/strx.h"

namespace idp_token {

const core::Error kNoAcceptedAudience =
    core::New("no audience is accepted: the parser was made without accepted audiences");

namespace {

// Used when the options give a zero or negative request timeout; the idle timeout below falls back
// the same way.
constexpr std::chrono::seconds kDefaultRequestTimeout{2};
constexpr std::chrono::seconds kDefaultIdleConnTimeout{60};

using CacheKey = std::pair<std::string, std::string>;  // issuer, key id

class TokenParser final : public Parser {
 public:
  TokenParser(const std::vector<TrustedIssuer>& issuers, ParserOptions o)
      : audiences_(std::move(o.audiences)), clock_(o.clock ? o.clock : clocking::Real()) {
    std::shared_ptr<httpc::Transport> transport = o.transport;
    if (!transport) {
      httpx::TransportConfigEx cfg;
      // The test is `count() > 0`, so a negative value also falls back to the 60 s default.
      cfg.idle_conn_timeout =
          o.idle_conn_timeout.count() > 0 ? o.idle_conn_timeout : kDefaultIdleConnTimeout;
      cfg.tls_client_config = std::make_shared<httpx::TLSConfig>();
      cfg.clock = clock_;
      transport = httpx::NewTransportEx(cfg);
    }
    auto timeout = o.request_timeout.count() > 0 ? o.request_timeout
                                                 : std::chrono::nanoseconds(kDefaultRequestTimeout);
    // This one client is shared by every standard loader made here and in SetStdTrustedIssuer, so
    // all key downloads use one transport, timeout and clock.
    client_ = httpc::Client(httpc::AsSender(transport), timeout, clock_);
    // Plain assignment, so when two issuers share a name the later one's loader replaces the
    // earlier one.
    for (const auto& i : issuers) loaders_[i.name] = NewStdJwksLoader(client_, i.address);
  }

  core::Result<std::shared_ptr<Claims>> Parse(const core::Context& ctx,
                                              std::string_view token) override {
    // Only these two spellings are stripped, 7 characters each. "BEARER abc" is left whole, and
    // base64 decoding of the header then fails at byte 6, the space.
    if (token.rfind("Bearer ", 0) == 0 || token.rfind("bearer ", 0) == 0) token.remove_prefix(7);
    auto claims = Validate(ctx, token);
    if (!claims.ok()) return core::Wrap(claims.error(), "invalid token");
    return claims;
  }

  void SetStdTrustedIssuer(const TrustedIssuer& issuer) override {
    SetTrustedIssuer(issuer.name, NewStdJwksLoader(client_, issuer.address));
  }

  void SetTrustedIssuer(const std::string& name, std::shared_ptr<JwksLoader> loader) override {
    std::lock_guard lock(mu_);
    loaders_[name] = std::move(loader);
    // Dropping the cached keys makes the next token fetch them through the new loader. last_fetch_
    // is left as it was, so the refresh limit still counts from the name's last download.
    DropKeysLocked(name);
  }

  void UnsetTrustedIssuer(const std::string& name) override {
    std::lock_guard lock(mu_);
    loaders_.erase(name);
    DropKeysLocked(name);
  }

 private:
  core::Result<std::shared_ptr<Claims>> Validate(const core::Context& ctx, std::string_view token) {
    // Checked before decoding, so a parser without audiences makes no request at all, not even
    // discovery.
    if (audiences_.empty()) return kNoAcceptedAudience;
    auto jws = DecodeCompact(token);
    if (!jws.ok()) return jws.error();
    auto decoded = DecodeClaims(jws->payload);
    if (!decoded.ok()) {
      return core::Wrap(decoded.error(), "token is malformed: could not JSON decode claim");
    }
    // The claims are still unverified here. Only audience and issuer are read from them before the
    // signature check, and they are returned only after it passes.
    auto claims = std::make_shared<Claims>(std::move(*decoded));

    if (jws->alg == "none") return core::New("unsigned tokens are not allowed");
    if (jws->alg != "RS256" && jws->alg != "RS384" && jws->alg != "RS512") {
      return core::New("unknown token signing algorithm '" + jws->alg + "'");
    }
    // Refused before any key is looked for: a token for someone else costs no download.
    if (!AudienceAccepted(*claims)) {
      return core::New("token audience " + strx::List(claims->audience) + " is not accepted");
    }
    const std::string& issuer = claims->issuer;
    // A token without "kid" uses the empty id, both as its cache key and as the id looked up in
    // the downloaded set.
    const std::string kid = jws->kid.value_or("");

    std::shared_ptr<JwksLoader> loader;
    std::shared_ptr<const RSAVerifier> key;
    {
      std::lock_guard lock(mu_);
      auto it = loaders_.find(issuer);
      if (it == loaders_.end()) return core::New("token issuer '" + issuer + "' is not trusted");
      // The loader is copied out under the lock, so it stays alive through a download even if
      // UnsetTrustedIssuer erases it meanwhile.
      loader = it->second;
      if (auto k = keys_.find({issuer, kid}); k != keys_.end()) key = k->second;
    }
    bool fetched = false;
    if (!key) {
      auto got = Refresh(ctx, *loader, issuer, kid, nullptr);
      if (!got.ok()) return got.error();
      key = *got;
      fetched = true;
    }
    core::Error err = key->Verify(jws->alg, jws->signing_input, jws->signature);
    // A retry happens only for a key that came from the cache. A key that was just downloaded and
    // fails is a final verification error, so a forged token costs at most one download.
    if (err && core::Is(err, kVerificationError) && !fetched) {
      // The issuer may have rotated the key under the same id.
      auto got = Refresh(ctx, *loader, issuer, kid, key);
      // When the limit blocks the retry, the caller gets the original verification error
      // (kVerificationError), not the limit message. Any other refresh failure replaces it.
      if (!got.ok()) return core::Is(got.error(), kRefreshTooSoon) ? err : got.error();
      err = (*got)->Verify(jws->alg, jws->signing_input, jws->signature);
    }
    if (err) return err;
    // Times are checked only after the signature has verified.
    return CheckTimes(claims);
  }

  bool AudienceAccepted(const Claims& claims) const {
    for (const auto& a : claims.audience) {
      if (std::find(audiences_.begin(), audiences_.end(), a) != audiences_.end()) return true;
    }
    return false;
  }

  core::Result<std::shared_ptr<Claims>> CheckTimes(std::shared_ptr<Claims> claims) {
    // Seconds as a double, compared with the claims' seconds. Example: exp = now - 1 gives now >=
    // exp, so "expired"; nbf = now gives now < nbf false, so the token is accepted.
    const double now = std::chrono::duration<double>(clock_->Now().time_since_epoch()).count();
    // A missing "exp" or "nbf" skips its check, so a token without expiry is accepted.
    if (claims->expires_at && now >= claims->expires_at->count()) {
      return core::New("token has invalid claims: token is expired");
    }
    if (claims->not_before && now < claims->not_before->count()) {
      return core::New("token has invalid claims: token is not valid yet");
    }
    return claims;
  }

  // Passed as the cause of the limit error, so Validate can tell that error apart with core::Is.
  static const core::Error kRefreshTooSoon;

  // Fetches the issuer's key set (unless it was fetched less than kMinRefreshInterval ago),
  // replaces the issuer's cached keys by it and returns the key `kid`. `stale` is the cached
  // key that failed to verify, nullptr when none was cached. Fetches of one issuer take
  // turns: a caller that waited finds the key the one before it fetched.
  core::Result<std::shared_ptr<const RSAVerifier>> Refresh(
      const core::Context& ctx, JwksLoader& loader, const std::string& issuer,
      const std::string& kid, const std::shared_ptr<const RSAVerifier>& stale) {
    std::shared_ptr<std::mutex> turn;
    {
      std::lock_guard lock(mu_);
      // The entry is made on an issuer's first fetch and never erased. The shared_ptr keeps the
      // mutex alive for callers that copied it before taking their turn.
      auto& m = fetch_turns_[issuer];
      if (!m) m = std::make_shared<std::mutex>();
      turn = m;
    }
    std::lock_guard fetching(*turn);
    {
      std::lock_guard lock(mu_);
      // A waiter that had no cached key (stale is nullptr) takes any entry the previous fetch
      // left. A caller whose key failed skips the very verifier it had and downloads again,
      // subject to the limit.
      if (auto k = keys_.find({issuer, kid}); k != keys_.end() && k->second != stale) {
        return k->second;
      }
      const clocking::Time now = clock_->Now();
      auto last = last_fetch_.find(issuer);
      if (last != last_fetch_.end() && now - last->second < kMinRefreshInterval) {
        return core::WithCause("key set of issuer '" + issuer + "' was fetched less than " +
                                   strx::FormatDuration(kMinRefreshInterval) + " ago",
                               kRefreshTooSoon);
      }
      // The time is stamped before the download, so a failed or refused download also counts
      // toward kMinRefreshInterval.
      last_fetch_[issuer] = now;
    }
    // mu_ is not held here, so tokens of other issuers and cached keys are served during the
    // download. Only this issuer's turn is held.
    auto keys = loader.GetJwks(ctx);
    if (!keys.ok()) return keys.error();
    std::vector<std::string> ids;
    std::map<std::string, std::shared_ptr<const RSAVerifier>> fresh;
    std::map<std::string, std::string> refused;  // RSA keys too weak to use, by id
    std::set<std::string> rsa_ids;
    for (const auto& k : *keys) {
      ids.push_back(k.kid);
      // Which of two keys of one id signed a token cannot be told: the set is refused whole.
      if (k.kty == "RSA" && !rsa_ids.insert(k.kid).second) {
        return core::New("jwks of issuer '" + issuer + "' holds more than one rsa key " + k.kid);
      }
      // Keys that are not RSA (such as EC) fail here and are skipped without a record. Their ids
      // still appear in `ids`, so an unknown-kid error lists them.
      auto pub = RSAPublicKey(k);
      if (!pub.ok()) {
        if (k.kty == "RSA") refused.emplace(k.kid, pub.error().text());
        continue;
      }
      auto verifier = RSAVerifier::New(*pub);
      if (verifier.ok()) fresh.emplace(k.kid, *verifier);
    }
    std::lock_guard lock(mu_);
    // The issuer may have been unset during the download. The set is then thrown away instead of
    // caching keys for an untrusted name.
    if (!loaders_.count(issuer)) return core::New("token issuer '" + issuer + "' is not trusted");
    // The downloaded set replaces the issuer's whole cache entry, so keys that left the set are
    // forgotten.
    DropKeysLocked(issuer);
    for (auto& [id, pub] : fresh) keys_[{issuer, id}] = pub;
    auto it = fresh.find(kid);
    if (it == fresh.end()) {
      if (auto r = refused.find(kid); r != refused.end()) {
        return core::New("rsa key " + kid + " of jwks is refused: " + r->second);
      }
      return core::New("rsa key " + kid + " not found in jwks " + strx::List(ids));
    }
    return it->second;
  }

  void DropKeysLocked(const std::string& issuer) {
    auto it = keys_.lower_bound({issuer, ""});
    while (it != keys_.end() && it->first.first == issuer) it = keys_.erase(it);
  }

  const std::vector<std::string> audiences_;
  clocking::Clock* const clock_;
  httpc::Client client_;

  // Guards loaders_, keys_, last_fetch_ and fetch_turns_. It is never held across GetJwks.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<JwksLoader>> loaders_;
  std::map<CacheKey, std::shared_ptr<const RSAVerifier>> keys_;
  std::map<std::string, clocking::Time> last_fetch_;
  // One per issuer that was ever fetched; held while its key set is fetched.
  std::map<std::string, std::shared_ptr<std::mutex>> fetch_turns_;
};

const core::Error TokenParser::kRefreshTooSoon = core::New("key set refreshed too recently");

}  // namespace

core::Result<std::shared_ptr<Parser>> NewParser(const std::vector<TrustedIssuer>& issuers,
                                                ParserOptions options) {
  return std::shared_ptr<Parser>(std::make_shared<TokenParser>(issuers, std::move(options)));
}

}  // namespace idp_token
