// The decoders of token parts and key sets: outside input that must end in an error, never in
// a crash or an unbounded allocation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/clocking/clock.h"
#include "pkg/http/httpc/client.h"
#include "pkg/idp_token/base64url.h"
#include "pkg/idp_token/claims.h"
#include "pkg/idp_token/jwk.h"
#include "pkg/idp_token/jwks_loader.h"
#include "pkg/idp_token/jws.h"
#include "pkg/jsonrec/record.h"
#include "testing/error_matchers.h"
#include "testing/httpfake/fake_server.h"

namespace idp_token {
namespace {

TEST(Base64URLTest, RoundTripsAndRefusesWhatIsNotCanonical) {
  // Lengths 0 to 4 cover every remainder of the three-byte groups, and the last case holds bytes
  // above 127 and a zero byte.
  for (const std::string& bytes :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\xff\xfe\x00", 3)}) {
    auto back = Base64URLDecode(Base64URLEncode(bytes), 100);
    ASSERT_OK(back);
    EXPECT_EQ(*back, bytes);
  }
  // 0xfb 0xff become indices 62, 63 and 60, so both URL-only characters appear and no '=' is
  // added.
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  struct Case {
    std::string text;
    std::string want;
  };
  // Each text breaks one rule: a length with remainder 1, '=' at index 3, the standard '+',
  // nonzero leftover bits, and 6 decoded bytes against the limit of 5.
  const Case bad[] = {
      {"Zm9v=", "illegal base64 data: impossible length"},
      {"Zm8=", "illegal base64 data at input byte 3"},
      {"Zm+v", "illegal base64 data at input byte 2"},
      {"Zm9", "illegal base64 data: trailing bits"},
      {"Zm9vYmFy", "illegal base64 data: longer than 5 bytes"},
  };
  for (const auto& c : bad) {
    EXPECT_THAT(Base64URLDecode(c.text, 5), tmtest::ErrorHasText(c.want)) << c.text;
  }
}

TEST(ClaimsTest, DecodesTheRegisteredAndTheIssuersClaims) {
  // A text "aud" becomes one item, the fraction of "exp" is kept, a negative "totp_time" is taken,
  // and the unknown member with its nested object is skipped.
  auto one = DecodeClaims(R"({"aud":"a","exp":1700000000.5,"totp_time":-3,"unknown":{"x":1}})");
  ASSERT_OK(one);
  EXPECT_EQ(one->audience, std::vector<std::string>{"a"});
  EXPECT_DOUBLE_EQ(one->expires_at->count(), 1700000000.5);
  EXPECT_FALSE(one->not_before.has_value());
  EXPECT_EQ(one->totp_time, -3);
  auto list = DecodeClaims(R"({"aud":["a","b"],"scope":[{"tid":"t","deny":["x"]}]})");
  ASSERT_OK(list);
  EXPECT_EQ(list->audience, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list->scope.at(0).deny_permissions, std::vector<std::string>{"x"});

  // Written back: empty fields left out, "ver" always there.
  EXPECT_EQ(jsonrec::Encode<nlohmann::json>(*list).dump(),
            R"({"aud":["a","b"],"scope":[{"deny":["x"],"tid":"t"}],"ver":0})");
  // The one-item audience is written back as a text, and "ver" appears though zero because it is
  // Optional, not OmitEmpty.
  EXPECT_EQ(jsonrec::Encode<nlohmann::json>(*one).dump(),
            R"({"aud":"a","exp":1700000000.5,"totp_time":-3,"ver":0})");

  // A hundred nested arrays are deeper than the claims limit of 16.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  // Besides a date given as a text and an audience given as a number, a top-level array and a
  // "scope" object instead of a list must fail.
  for (const std::string& bad :
       std::vector<std::string>{R"({"exp":"soon"})", R"({"aud":5})", R"([1])",
                                R"({"scope":{"tid":1}})", R"({"x":)" + deep + "}"}) {
    EXPECT_FALSE(DecodeClaims(bad).ok()) << bad;
  }
  EXPECT_THAT(DecodeClaims(R"({"exp":"soon"})"),
              tmtest::ErrorHasText("exp: expected a number, got string"));
  EXPECT_THAT(DecodeClaims(R"({"scope":[{"allow":[1]}]})"),
              tmtest::ErrorHasText("scope[0].allow[0]: expected a string, got number"));
  // A fractional number is not read as a 64-bit integer, and the error shows the value.
  EXPECT_THAT(DecodeClaims(R"({"ver":1.5})"),
              tmtest::ErrorHasText("ver: expected a 64-bit integer, got 1.5"));
}

TEST(JWKTest, TakesRSAKeysWithinBounds) {
  // The EC key's unknown members are ignored, and the third key's numeric "kid" is dropped by
  // IfReadable instead of failing the set, leaving it empty.
  auto set = DecodeKeySet(
      R"({"keys":[{"kty":"RSA","kid":"r","n":"AQAB","e":"AQAB"},{"kty":"EC","kid":"e","crv":"P-256"},{"kid":7}]})");
  ASSERT_OK(set);
  ASSERT_EQ(set->size(), 3u);
  EXPECT_EQ((*set)[0].kid, "r");
  EXPECT_EQ((*set)[2].kid, "");
  // A 17-bit modulus is no key to trust; one of 2048 bits is taken.
  EXPECT_THAT(RSAPublicKey((*set)[0]),
              tmtest::ErrorHasText("RSA modulus of 17 bits is shorter than 2048 bits"));
  // 256 bytes of 0xff make a 2048-bit modulus, exactly kMinModulusBits, so this key is taken.
  JSONWebKey full{"f", "RSA", "", "", Base64URLEncode(std::string(256, '\xff')), "AQAB"};
  EXPECT_OK(RSAPublicKey(full));
  EXPECT_THAT(RSAPublicKey((*set)[1]), tmtest::ErrorHasText("key type EC is not RSA"));

  // kMaxModulusBits / 8 + 1 is 2049 bytes, one over the decoder's cap, so the base64 reader
  // refuses it before any big number is made.
  JSONWebKey huge{"h",   "RSA", "", "", Base64URLEncode(std::string(kMaxModulusBits / 8 + 1, 'x')),
                  "AQAB"};
  EXPECT_THAT(RSAPublicKey(huge), tmtest::ErrorHasText("invalid modulus"));
  // The modulus decodes, then the empty exponent is refused before the modulus length is checked.
  JSONWebKey no_e{"h", "RSA", "", "", "AQAB", ""};
  EXPECT_THAT(RSAPublicKey(no_e), tmtest::ErrorHasText("invalid exponent: empty"));

  std::string many = R"({"keys":[)";
  // The loop runs for i from 0 to kMaxKeys, writing 101 empty objects, one more than MaxItems
  // allows.
  for (size_t i = 0; i <= kMaxKeys; ++i) many += std::string(i ? "," : "") + "{}";
  many += "]}";
  EXPECT_THAT(DecodeKeySet(many), tmtest::ErrorTextIs("keys: 101 items are more than 100"));
  EXPECT_THAT(DecodeKeySet(R"({"keys":{}})"),
              tmtest::ErrorTextIs("keys: expected an array, got object"));
  EXPECT_THAT(DecodeKeySet(R"({"keys":[1]})"),
              tmtest::ErrorTextIs("keys[0]: expected an object, got number"));
  EXPECT_THAT(DecodeKeySet("[]"), tmtest::ErrorTextIs("expected an object, got array"));
  // A missing or null "keys" is an empty set, not an error.
  for (const char* none : {"{}", R"({"keys":null})"}) {
    auto empty = DecodeKeySet(none);
    ASSERT_OK(empty) << none;
    EXPECT_TRUE(empty->empty()) << none;
  }
}

// The issuer's discovery document is read for where its keys are; a document that does not
// say it in a text is refused with the key path, before any key set is asked for.
TEST(JWKTest, DiscoveryDocumentNamesTheKeySetInAText) {
  struct Case {
    std::string doc;
    std::string error;
  };
  const Case cases[] = {
      {R"({"jwks_uri":5})", "error: jwks_uri: expected a string, got number"},
      {"[]", "error: expected an object, got array"},
      {R"({"jwks_uri":"https://elsewhere.example/keys"})",
       "public keys address 'https://elsewhere.example/keys' is not an https address on the "
       "issuer's host"},
  };
  for (const auto& c : cases) {
    // A fresh fake server per case keeps the request count to that case alone.
    httpfake::Server srv;
    srv.On("GET", "/.well-known/openid-configuration", httpfake::Reply::Json(200, c.doc));
    auto loader = NewStdJwksLoader(httpc::ClientBuilder(clocking::Real()).Build(), srv.Url());
    EXPECT_THAT(loader->GetJwks(core::Context::Background()),
                tmtest::ErrorTextIs(::testing::EndsWith(c.error)))
        << c.doc;
    // Only the discovery request was made, so no key set was asked for once the document was
    // refused.
    EXPECT_EQ(srv.Requests().size(), 1u) << c.doc;
  }
}

TEST(CompactJWSTest, SplitsAndBoundsTheToken) {
  const std::string header = Base64URLEncode(R"({"alg":"RS256","kid":"k"})");
  auto jws = DecodeCompact(header + "." + Base64URLEncode("{}") + "." + Base64URLEncode("sig"));
  ASSERT_OK(jws);
  EXPECT_EQ(jws->alg, "RS256");
  EXPECT_EQ(jws->kid, "k");
  EXPECT_EQ(jws->payload, "{}");
  EXPECT_EQ(jws->signature, "sig");
  // The signing input is the first two segments exactly as sent, joined by their dot, without the
  // signature.
  EXPECT_EQ(jws->signing_input, header + "." + Base64URLEncode("{}"));

  // Four segments, a one-character signature segment, a numeric "alg", a header that is an array,
  // and a token one byte over kMaxTokenBytes.
  for (const std::string& bad : std::vector<std::string>{
           std::string("a.b.c.d"), header + ".." + "!", Base64URLEncode(R"({"alg":1})") + "..",
           Base64URLEncode("[]") + "..", std::string(kMaxTokenBytes + 1, 'a')}) {
    EXPECT_THAT(DecodeCompact(bad), tmtest::ErrorHasText("token is malformed"))
        << bad.substr(0, 40);
  }
}

}  // namespace
}  // namespace idp_token
