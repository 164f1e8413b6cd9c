#include "pkg/http/httpc/secrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/core/secret.h"
#include "testing/error_matchers.h"

namespace httpc {
namespace {

using ::testing::UnorderedElementsAreArray;

TEST(SecretsTest, FoundWhereRequestsCarryThem) {
  auto bg = core::Context::Background();
  auto with = [](Request r, const char* h, const char* v) {
    r.header.Set(h, v);
    return r;
  };
  struct Case {
    std::string name;
    Request req;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"address password", NewRequest(bg, "GET", "http://u:p%40ss@h/x"), {"p%40ss", "p@ss"}},
      {"bearer token",
       with(NewRequest(bg, "GET", "http://h/"), "Authorization", "Bearer tok1"),
       {"Bearer tok1", "tok1"}},
      {"auth token and cookies",
       with(with(NewRequest(bg, "GET", "http://h/"), "X-Auth-Token", "tok2"), "Cookie",
            "a=c1; session0=c22"),
       {"tok2", "c22"}},
      {"form fields",
       with(NewRequest(bg, "POST", "http://h/",
                       "client_id=id1&client_secret=s%2Bc+r&device_code=dc1&scope=x"),
            "Content-Type", "application/x-www-form-urlencoded"),
       {"s%2Bc+r", "s+c r", "dc1"}},
      {"JSON fields",
       with(NewRequest(bg, "POST", "http://h/",
                       R"({"auth":{"user":{"name":"admin","password":"p\"w1"}},)"
                       R"("application_credential":{"id":"ac","secret":"s3c"},"adminPass":"ap1"})"),
            "Content-Type", "application/json"),
       {"p\"w1", "p\\\"w1", "s3c", "ap1"}},
      {"subject token",
       with(NewRequest(bg, "GET", "http://h/"), "X-Subject-Token", "tok3"),
       {"tok3"}},
      // "Basic dXNlcjpwQHNzIQ==" is "user:p@ss!": a server may quote what it decoded.
      {"basic credentials",
       with(NewRequest(bg, "GET", "http://h/"), "Authorization", "Basic dXNlcjpwQHNzIQ=="),
       {"Basic dXNlcjpwQHNzIQ==", "dXNlcjpwQHNzIQ==", "user:p@ss!", "p@ss!"}},
      {"nothing secret", NewRequest(bg, "POST", "http://h/", R"({"name":"admin"})"), {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(SentSecrets(c.req), UnorderedElementsAreArray(c.want)) << c.name;
  }
}

TEST(SecretsTest, MaskingBodyMasksAcrossReads) {
  const std::vector<std::string> secrets = {"hunter22", "abc"};
  const std::string text = "x hunter22 y abc hunter2 " + std::string(40000, '.') + "hunter22";
  const std::string want = MaskSecrets(text, secrets);
  EXPECT_EQ(want.find("hunter22"), std::string::npos);
  EXPECT_NE(want.find("hunter2 "), std::string::npos);  // not the whole secret: kept
  // Read by every size, so that occurrences fall across the reads.
  for (size_t step : {1u, 3u, 7u, 4096u, 100000u}) {
    auto body = MaskingBody(MakeBytesBody(text), secrets);
    std::string got;
    char buf[100000];
    for (;;) {
      auto n = body->Read(buf, step);
      ASSERT_OK(n);
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, want) << step;
  }
}

// An error body is read to a bound: an echo that begins past it was read only in part and is
// never matched, so none of it may be kept, however much the masks before it shortened the
// text; one that straddles the bound is kept whole as the mask.
TEST(SecretsTest, AnExcerptKeepsNothingBeyondTheBound) {
  constexpr size_t kLimit = 16 << 10;
  const auto excerpt = [&](const std::string& text, const std::vector<std::string>& sent) {
    auto body = MakeBytesBody(text);
    return ReadMaskedExcerpt(*body, kLimit, sent);
  };
  std::string token(1000, 'T');
  for (size_t i = 0; i < token.size(); i += 7) token[i] = 'k';
  const core::Secret held(token);
  const std::string twice =
      token + std::string(kLimit + 500 - 1000, '.') + token + std::string(2000, '.');
  EXPECT_EQ(excerpt(twice, {}), "***" + std::string(kLimit - 1000, '.'));

  // The request's own password masked early, then a held token at places around the bound: the
  // longest value held, so that one past the bound is read only in part.
  constexpr size_t kLong = 2000;
  const std::string password = "pw-8char";
  std::string long_token(kLong, 'L');
  for (size_t i = 0; i < kLong; i += 5) long_token[i] = 'q';
  const core::Secret other(long_token);
  constexpr auto kLongD = static_cast<ptrdiff_t>(kLong);
  for (const ptrdiff_t d : {-kLongD - 1, -kLongD + 1, ptrdiff_t{-1}, ptrdiff_t{0}, ptrdiff_t{1},
                            ptrdiff_t{2}, kLongD - 1}) {
    const size_t at = static_cast<size_t>(static_cast<ptrdiff_t>(kLimit) + d);
    const std::string text =
        "xx" + password + std::string(at - 10, '.') + long_token + std::string(100, '.');
    std::string want = "xx***" + std::string(std::min(at, kLimit) - 10, '.');
    if (at < kLimit)
      want += "***" + std::string(at + kLong < kLimit ? kLimit - at - kLong : 0, '.');
    const std::string got = excerpt(text, {password});
    EXPECT_EQ(got.find_first_not_of(".x*"), std::string::npos) << d;
    EXPECT_EQ(got, want) << d;
  }
}

}  // namespace
}  // namespace httpc
