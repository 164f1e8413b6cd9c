/*
 * Tests the token parser end to end against fake OpenID issuers served over TLS, with a fake clock
 * that moves only when a test advances it. Each test signs tokens with the fake issuer's keys, or
 * builds them by hand, and checks the whole error text and the number of discovery and key set
 * downloads. The download counts show the per-key cache, the refresh limit, the shared download
 * under concurrency and the isolation of issuers. The fixture makes a fresh parser per case
 * wherever cached keys or the refresh limit must not carry over between cases.
 */
#include "pkg/idp_token/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/clocking/fake_clock.h"
#include "pkg/idp_token/base64url.h"
#include "pkg/idp_token/jws.h"
#include "testing/cloudfake/openid_issuer.h"
#include "testing/error_matchers.h"
#include "testing/httpfake/fake_server.h"

namespace idp_token {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Every Claims() token names this audience, and NewTestParser accepts it by default.
const char kAudience[] = "tethermill";

class ParserTest : public ::testing::Test {
 protected:
  // Every test starts with RSA key k1 and EC key ec1 on the first issuer, which is why unknown-kid
  // errors list "[k1 ec1]".
  void SetUp() override {
    ASSERT_OK(idp_.AddRsaKey("k1"));
    ASSERT_OK(idp_.AddEcKey("ec1"));
  }

  int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch())
        .count();
  }

  // "exp" lies 60 s after the fake clock. That clock moves only through Advance, so these tokens
  // stay valid through a test.
  json Claims(const std::string& iss = "https://idp") {
    return {{"iss", iss}, {"sub", "u1"}, {"aud", kAudience}, {"exp", Now() + 60}, {"ver", 2}};
  }

  std::shared_ptr<Parser> NewTestParser(std::vector<std::string> audiences = {kAudience},
                                        std::vector<TrustedIssuer> issuers = {}) {
    if (issuers.empty()) issuers = {{"https://idp", idp_.Address()}};
    httpc::TransportOptions t;
    // Both servers' CAs are trusted, so TLS alone never keeps other_ out. Only the origin, host
    // and issuer checks do.
    t.tls.extra_ca_pem = idp_.CaPem() + other_.CaPem();
    ParserOptions o;
    o.audiences = std::move(audiences);
    o.transport = httpc::Transport::Create(t);
    o.clock = &clock_;
    auto p = NewParser(issuers, o);
    EXPECT_OK(p);
    return *p;
  }

  core::Result<std::shared_ptr<idp_token::Claims>> Parse(Parser& p, const std::string& token) {
    return p.Parse(core::Context::Background(), token);
  }

  cloudfake::OpenIdIssuer idp_;
  cloudfake::OpenIdIssuer other_;
  // Starts at the real time, so the token times built from Now() are plausible current times.
  clocking::FakeClock clock_{std::chrono::system_clock::now()};
};

TEST_F(ParserTest, AcceptsSignedTokensOfTrustedIssuersForAcceptedAudiences) {
  // One matching entry in the token's audience array is enough; the order of the accepted
  // audiences does not matter.
  auto parser = NewTestParser({"someone-else", kAudience});
  json claims = Claims();
  claims["aud"] = {"x", kAudience};
  claims["uid"] = "42";
  claims["scope"] = {{{"tid", "t1"}, {"role", "admin"}, {"allow", {"read"}}}};
  // An "nbf" equal to the current second is accepted, since the parser refuses only when now <
  // nbf.
  claims["nbf"] = Now();
  for (const std::string alg : {"RS256", "RS384", "RS512"}) {
    for (const std::string prefix : {"", "Bearer ", "bearer "}) {
      auto got = Parse(*parser, prefix + idp_.Sign(claims, "k1", alg));
      ASSERT_OK(got) << alg << " " << prefix;
      EXPECT_EQ((*got)->issuer, "https://idp");
      EXPECT_EQ((*got)->uid, "42");
      EXPECT_EQ((*got)->GetAudience(), (std::vector<std::string>{"x", kAudience}));
      ASSERT_EQ((*got)->scope.size(), 1u);
      EXPECT_EQ((*got)->scope[0].tenant_id, "t1");
      EXPECT_EQ((*got)->scope[0].allow_permissions, std::vector<std::string>{"read"});
      EXPECT_EQ((*got)->version, 2);
    }
  }
  // One discovery and one key set for all of them.
  EXPECT_EQ(idp_.DiscoveryFetches(), 1u);
  // Nine parses (three algorithms times three prefixes) make a single download, because k1 is
  // cached after the first one.
  EXPECT_EQ(idp_.KeySetFetches(), 1u);
}

TEST_F(ParserTest, RefusesWithTheReason) {
  json wrong_aud = Claims();
  wrong_aud["aud"] = "other";
  json no_aud = Claims();
  no_aud.erase("aud");
  json expired = Claims();
  expired["exp"] = Now() - 1;
  json early = Claims();
  early["nbf"] = Now() + 1;
  json no_exp = Claims();
  no_exp.erase("exp");
  const std::string good = idp_.Sign(Claims(), "k1");
  // Another payload under the signature of the first.
  json other_sub = Claims();
  other_sub["sub"] = "admin";
  // Keeps the first token's header and signature with a different payload. The signature check
  // must fail, after one key set download.
  const std::string tampered = good.substr(0, good.find('.') + 1) +
                               Base64URLEncode(other_sub.dump()) + good.substr(good.rfind('.'));

  struct Case {
    std::string name;
    std::string token;
    std::string want;  // the whole error text; empty: accepted
    // The counts are cumulative, because idp_ counts downloads across all the fresh parsers of
    // this test.
    size_t key_set_fetches;
  };
  // Cases with zero downloads are refused before any key is looked up: bad algorithm, wrong
  // audience, untrusted issuer or malformed text.
  const Case cases[] = {
      {"none", cloudfake::OpenIdIssuer::Compose({{"alg", "none"}}, Claims(), ""),
       "invalid token: unsigned tokens are not allowed", 0},
      {"HS256",
       cloudfake::OpenIdIssuer::Compose({{"alg", "HS256"}, {"kid", "k1"}}, Claims(), "mac"),
       "invalid token: unknown token signing algorithm 'HS256'", 0},
      {"ES256", cloudfake::OpenIdIssuer::Compose({{"alg", "ES256"}}, Claims(), "sig"),
       "invalid token: unknown token signing algorithm 'ES256'", 0},
      {"wrong audience", idp_.Sign(wrong_aud, "k1"),
       "invalid token: token audience [other] is not accepted", 0},
      {"no audience", idp_.Sign(no_aud, "k1"), "invalid token: token audience [] is not accepted",
       0},
      {"untrusted issuer", idp_.Sign(Claims("https://evil"), "k1"),
       "invalid token: token issuer 'https://evil' is not trusted", 0},
      {"capital prefix", "BEARER " + good,
       "invalid token: token is malformed: could not base64 decode header: illegal base64 data "
       "at input byte 6",
       0},
      {"expired a second ago", idp_.Sign(expired, "k1"),
       "invalid token: token has invalid claims: token is expired", 1},
      {"not valid yet", idp_.Sign(early, "k1"),
       "invalid token: token has invalid claims: token is not valid yet", 1},
      {"without expiry", idp_.Sign(no_exp, "k1"), "", 1},
      {"kid not a text",
       cloudfake::OpenIdIssuer::Compose({{"alg", "RS256"}, {"kid", 7}}, Claims(), "sig"),
       "invalid token: token is malformed: header \"kid\" is not a text", 0},
      {"unknown kid", idp_.Sign(Claims(), "k1", "RS256", "k9"),
       "invalid token: rsa key k9 not found in jwks [k1 ec1]", 1},
      {"tampered", tampered, "invalid token: token signature is invalid: verification error", 1},
      {"two parts", "abc.def",
       "invalid token: token is malformed: token contains an invalid "
       "number of segments",
       0},
  };
  size_t fetched = 0;
  for (const auto& c : cases) {
    // A new parser per case starts with an empty cache and no refresh limit, so each case's
    // download count stands alone.
    auto got = Parse(*NewTestParser(), c.token);
    if (c.want.empty()) {
      EXPECT_OK(got) << c.name;
    } else {
      ASSERT_THAT(got, tmtest::ErrorTextIs(c.want));
    }
    fetched += c.key_set_fetches;
    EXPECT_EQ(idp_.KeySetFetches(), fetched) << c.name;
  }
}

TEST_F(ParserTest, ParserWithoutAudiencesRefusesEveryToken) {
  auto parser = NewTestParser({});
  auto got = Parse(*parser, idp_.Sign(Claims(), "k1"));
  ASSERT_THAT(got, tmtest::ErrorIs(kNoAcceptedAudience));
  EXPECT_EQ(got.error().text(),
            "invalid token: no audience is accepted: the parser was made without accepted "
            "audiences");
  // Not even discovery is requested, because the audience check comes first.
  EXPECT_TRUE(idp_.server().Requests().empty());
}

TEST_F(ParserTest, RotatedKeyIsFetchedOnceAndNotMoreOftenThanTheLimit) {
  auto parser = NewTestParser();
  const std::string before = idp_.Sign(Claims(), "k1");
  ASSERT_OK(Parse(*parser, before));
  ASSERT_OK(idp_.Rotate("k1"));
  const std::string after = idp_.Sign(Claims(), "k1");

  // Right after a download the cached key stands: no new download.
  auto soon = Parse(*parser, after);
  // The key was downloaded at the start time and then rotated. The cached k1 fails and the retry
  // falls inside the 10 s limit, so the original verification error is returned without a
  // download.
  ASSERT_THAT(soon, tmtest::ErrorIs(kVerificationError));
  EXPECT_EQ(idp_.KeySetFetches(), 1u);

  // Exactly 10 s later, now - last equals kMinRefreshInterval and is not below it, so the retry
  // downloads the rotated key.
  clock_.Advance(kMinRefreshInterval);
  ASSERT_OK(Parse(*parser, after));
  EXPECT_EQ(idp_.KeySetFetches(), 2u);
  ASSERT_OK(Parse(*parser, after));
  // Tokens of the old key fail now, and cannot make the parser download again.
  for (int i = 0; i < 3; ++i) {
    // The cached new key fails on old tokens, and each retry hits the limit, so the download count
    // stays at 2.
    EXPECT_THAT(Parse(*parser, before), tmtest::ErrorIs(kVerificationError));
  }
  EXPECT_EQ(idp_.KeySetFetches(), 2u);
  // Each key set download here is preceded by a discovery request, so the two counts move
  // together.
  EXPECT_EQ(idp_.DiscoveryFetches(), 2u);

  // Unknown key ids are held to the same limit.
  clock_.Advance(kMinRefreshInterval);
  const std::string unknown = idp_.Sign(Claims(), "k1", "RS256", "k2");
  // At 20 s the unknown id k2 causes a third download and is not found. The second call has no
  // cached key, so the limit message itself is returned.
  EXPECT_THAT(Parse(*parser, unknown), tmtest::ErrorHasText("rsa key k2 not found"));
  EXPECT_THAT(
      Parse(*parser, unknown),
      tmtest::ErrorHasText("key set of issuer 'https://idp' was fetched less than 10s ago"));
  EXPECT_EQ(idp_.KeySetFetches(), 3u);
}

TEST_F(ParserTest, ConcurrentParsesOfANewKeyShareOneDownload) {
  auto parser = NewTestParser();
  const std::string token = idp_.Sign(Claims(), "k1");
  // Each thread parses 20 times. The first to need k1 downloads it; the others wait on the
  // issuer's turn and then find it cached.
  constexpr int kThreads = 8;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        auto got = Parse(*parser, token);
        if (!got.ok()) {
          failures[i] = got.error().text();
          return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Any thread's first failure is kept; empty texts mean every parse succeeded.
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(idp_.KeySetFetches(), 1u);
}

TEST_F(ParserTest, IssuersNeverShareCachedKeys) {
  // The texts issuer + key id of the two are equal: "https://idp" "2k", "https://idp2" "k".
  ASSERT_OK(idp_.AddRsaKey("2k"));
  ASSERT_OK(other_.AddRsaKey("k"));
  auto parser = NewTestParser(
      {kAudience}, {{"https://idp", idp_.Address()}, {"https://idp2", other_.Address()}});
  ASSERT_OK(Parse(*parser, other_.Sign(Claims("https://idp2"), "k")));
  // The second issuer's key cannot sign for the first.
  const std::string forged = other_.Sign(Claims("https://idp"), "k", "RS256", "2k");
  EXPECT_THAT(Parse(*parser, forged), tmtest::ErrorIs(kVerificationError));
  EXPECT_EQ(idp_.KeySetFetches(), 1u);
  ASSERT_OK(Parse(*parser, idp_.Sign(Claims("https://idp"), "2k")));
  // Fetching the first issuer's keys left the second's in place.
  ASSERT_OK(Parse(*parser, other_.Sign(Claims("https://idp2"), "k")));
  EXPECT_EQ(idp_.KeySetFetches(), 1u);
  EXPECT_EQ(other_.KeySetFetches(), 1u);
}

TEST_F(ParserTest, KeySetMustComeOverHttpsFromTheIssuersHostWithStatus200) {
  const std::string port = std::to_string(idp_.server().Port());
  struct Case {
    std::string jwks_uri;
    int status;
    std::string want;
  };
  // The first two addresses fail the scheme or host check before any request; "localhost" counts
  // as another host than 127.0.0.1. The third passes and gets 503.
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/keys", 200,
       "public keys address 'http://127.0.0.1:" + port +
           "/keys' is not an https address on the issuer's host"},
      {"https://localhost:" + port + "/keys", 200,
       "public keys address 'https://localhost:" + port +
           "/keys' is not an https address on the issuer's host"},
      {"https://127.0.0.1:" + port + "/keys", 503,
       "cannot fetch public keys from 'https://127.0.0.1:" + port +
           "/keys', error: unexpected status 503"},
  };
  for (const auto& c : cases) {
    idp_.server().ClearRequests();
    idp_.SetJwksUri(c.jwks_uri);
    idp_.SetKeySetStatus(c.status);
    auto got = Parse(*NewTestParser(), idp_.Sign(Claims(), "k1"));
    ASSERT_THAT(got, tmtest::ErrorTextIs("invalid token: " + c.want)) << c.jwks_uri;
    // Only the 503 case reaches "/keys"; the refused addresses are never requested.
    EXPECT_EQ(idp_.server().Requests("GET", "/keys").size(), c.status == 200 ? 0u : 1u);
  }
}

// A token "signed" for a key whose public exponent is 1: the signature is nothing but the
// PKCS #1 v1.5 padded SHA-256 digest of the signing input, made without any private key.
std::string ForgedForExponentOne(const json& header, const json& claims) {
  const std::string input = Base64URLEncode(header.dump()) + "." + Base64URLEncode(claims.dump());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  const std::string info(
      "\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19);
  // A 2048-bit modulus is 256 bytes, the smallest the parser takes.
  const size_t modulus_bytes = 256;
  std::string em("\x00\x01", 2);
  // Fills the padding: 256 - 3 - 19 - 32 = 202 bytes of 0xff, so with 0x00 0x01, the 0x00
  // separator, the 19-byte block and the 32-byte digest the message is exactly 256 bytes.
  em += std::string(modulus_bytes - 3 - info.size() - sizeof digest, '\xff');
  em += '\0';
  em += info;
  em.append(reinterpret_cast<const char*>(digest), sizeof digest);
  return input + "." + Base64URLEncode(em);
}

TEST_F(ParserTest, RefusesWeakKeysAndHeaderExtensions) {
  // A one-byte exponent of value 1. A key like this would accept the padded digest itself as a
  // signature.
  ASSERT_OK(idp_.AddRsaKeyWithExponent("e1", std::string("\x01", 1)));
  // Both short keys fall below the 2048-bit floor and are expected to be refused by name, not
  // skipped.
  ASSERT_OK(idp_.AddRsaKey("short", 512));
  ASSERT_OK(idp_.AddRsaKey("short1024", 1024));
  const json rs256_k1 = {{"alg", "RS256"}, {"kid", "k1"}};
  // Merges extra fields into a header for k1 and signs with the real key, so only the header
  // checks can refuse these tokens.
  auto with = [&](json extra) {
    json h = rs256_k1;
    h.update(extra);
    return idp_.SignWithHeader(h, Claims(), "k1");
  };

  struct Case {
    std::string name;
    std::string token;
    std::string want;  // the whole error text
  };
  // Each "crit" is refused whatever it names. "b64": false is refused with or without "crit".
  const Case cases[] = {
      {"exponent 1", ForgedForExponentOne({{"alg", "RS256"}, {"kid", "e1"}}, Claims()),
       "invalid token: rsa key e1 of jwks is refused: RSA exponent must be odd and at least 3"},
      {"512-bit key", idp_.Sign(Claims(), "short"),
       "invalid token: rsa key short of jwks is refused: RSA modulus of 512 bits is shorter than "
       "2048 bits"},
      {"1024-bit key", idp_.Sign(Claims(), "short1024"),
       "invalid token: rsa key short1024 of jwks is refused: RSA modulus of 1024 bits is shorter "
       "than 2048 bits"},
      {"crit naming an unknown extension", with({{"crit", {"x-ext"}}, {"x-ext", 1}}),
       "invalid token: token is malformed: header \"crit\" is not supported"},
      {"crit naming a registered claim", with({{"crit", {"exp"}}}),
       "invalid token: token is malformed: header \"crit\" is not supported"},
      {"unencoded payload", with({{"b64", false}, {"crit", {"b64"}}}),
       "invalid token: token is malformed: header \"crit\" is not supported"},
      {"unencoded payload without crit", with({{"b64", false}}),
       "invalid token: token is malformed: header \"b64\" other than true is not supported"},
  };
  for (const auto& c : cases) {
    // A fresh parser per case, so no cached key or refresh limit is carried between cases.
    auto got = Parse(*NewTestParser(), c.token);
    ASSERT_THAT(got, tmtest::ErrorTextIs(c.want));
  }
  // The same checks leave good tokens alone.
  ASSERT_OK(Parse(*NewTestParser(), with({{"b64", true}})));
}

TEST_F(ParserTest, KeySetWithTwoKeysOfOneIdIsRefused) {
  // Two RSA keys under one id make the whole downloaded set unusable.
  ASSERT_OK(idp_.AddRsaKey("dup"));
  ASSERT_OK(idp_.AddRsaKey("dup"));
  auto parser = NewTestParser();
  auto got = Parse(*parser, idp_.Sign(Claims(), "dup"));
  ASSERT_THAT(got,
              tmtest::ErrorTextIs(
                  "invalid token: jwks of issuer 'https://idp' holds more than one rsa key dup"));
  // The other keys of the set are not taken either.
  clock_.Advance(kMinRefreshInterval);
  EXPECT_THAT(Parse(*parser, idp_.Sign(Claims(), "k1")),
              tmtest::ErrorHasText("holds more than one rsa key dup"));
}

TEST_F(ParserTest, KeysComeOnlyFromTheOriginsAskedWithStatus200) {
  // Another server with a key set of its own, on the same host: it must never be used for
  // tokens of the first issuer.
  ASSERT_OK(other_.AddRsaKey("k1"));
  httpfake::Server plain;
  // An http-only server that answers 200 with an empty object to everything. Any request reaching
  // it would show a redirect being followed.
  plain.Fallback([&](const server::Request&) { return httpfake::Reply::Status(200, "{}"); });
  const std::string forged = other_.Sign(Claims(), "k1");

  struct Case {
    std::string name;
    std::string issuer_address;  // empty: the issuer's own
    std::string moved;           // the redirect's target for "/moved"
    std::string jwks_uri;        // empty: the issuer's own
    int discovery_status;
    std::string want;  // the error text's end
  };
  // Redirects out of the issuer's origin, to http, or at discovery are refused, as is a discovery
  // status other than 200.
  const Case cases[] = {
      {"key set moved to another port", "", other_.Address() + "/keys", idp_.Address() + "/moved",
       200, "leaves the origin of '" + idp_.Address() + "/moved'"},
      {"key set moved to http", "", plain.Url() + "/keys", idp_.Address() + "/moved", 200,
       "refusing redirect from https to \"" + plain.Url() + "/keys\""},
      {"discovery moved to another port", idp_.Address() + "/moved", "", "", 200,
       "leaves the origin of '" + idp_.Address() + "/moved/.well-known/openid-configuration'"},
      {"discovery answered 503", "", "", "", 503,
       "cannot fetch openid configuration from '" + idp_.Address() +
           "/.well-known/openid-configuration', error: unexpected status 503"},
  };
  for (const auto& c : cases) {
    idp_.SetDiscoveryStatus(c.discovery_status);
    idp_.SetJwksUri(c.jwks_uri.empty() ? idp_.Address() + "/keys" : c.jwks_uri);
    if (!c.moved.empty()) {
      // The key set address points at "/moved", which answers 302 to the case's target.
      idp_.server().On("GET", "/moved", httpfake::Reply::Status(302).Header("Location", c.moved));
    } else {
      // The discovery document of the other server, which names its own keys.
      idp_.server().On("GET", "/moved/.well-known/openid-configuration",
                       httpfake::Reply::Status(302).Header(
                           "Location", other_.Address() + "/.well-known/openid-configuration"));
    }
    other_.server().ClearRequests();
    plain.ClearRequests();
    std::vector<TrustedIssuer> issuers = {
        {"https://idp", c.issuer_address.empty() ? idp_.Address() : c.issuer_address}};
    auto got = Parse(*NewTestParser({kAudience}, issuers), forged);
    // Only the end of the error is compared, because the prefix differs between the discovery and
    // key set paths.
    ASSERT_THAT(got, tmtest::ErrorTextIs(::testing::EndsWith(c.want))) << c.name;
    // The refused redirects are never followed, so neither other server receives a request.
    EXPECT_TRUE(other_.server().Requests().empty()) << c.name;
    EXPECT_TRUE(plain.Requests().empty()) << c.name;
  }
  // Moves within the issuer's origin are followed.
  idp_.SetDiscoveryStatus(200);
  idp_.SetJwksUri(idp_.Address() + "/moved");
  // A relative Location resolves within the issuer's own origin, so this move is followed and the
  // token verifies.
  idp_.server().On("GET", "/moved", httpfake::Reply::Status(301).Header("Location", "/keys"));
  ASSERT_OK(Parse(*NewTestParser(), idp_.Sign(Claims(), "k1")));
}

}  // namespace
}  // namespace idp_token
