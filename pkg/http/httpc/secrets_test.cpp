#include "pkg/http/httpc/secrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace httpc
