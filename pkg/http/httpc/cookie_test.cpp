/*
 * Checks CookiesFor and JarLine against jar lines in the tab-separated cookie-file layout. The
 * first test reads one jar for several URLs at a fixed time of 1000 and compares the name=value
 * pairs returned, in jar order. The second turns Set-Cookie style Cookie values into jar lines, or
 * into nothing when they are refused.
 */
#include "pkg/http/httpc/cookie.h"

#include <gtest/gtest.h>

namespace httpc {
namespace {

urlx::URL U(const std::string& s) { return *urlx::Parse(s); }

TEST(CookieTest, JarLinesMatchHostPathSchemeAndExpiry) {
  // The "#HttpOnly_" prefixed line still matches its host. The tab-less "broken line" never
  // appears in any result and does not fail the call. With now at 1000, expiry 100 drops
  // "expired", 5000 keeps "fresh", and 0 never expires.
  const std::vector<std::string> jar = {
      "panel.example\tFALSE\t/\tFALSE\t0\thost_only\t1",
      ".example\tTRUE\t/\tFALSE\t0\tdomain_wide\t2",
      "#HttpOnly_panel.example\tFALSE\t/api\tFALSE\t0\tapi_only\t3",
      "panel.example\tFALSE\t/\tTRUE\t0\tsecure_only\t4",
      "panel.example\tFALSE\t/\tFALSE\t100\texpired\t5",
      "panel.example\tFALSE\t/\tFALSE\t5000\tfresh\t6",
      "broken line",
  };
  auto names = [&](const std::string& url) {
    std::vector<std::string> out;
    for (const Cookie& c : CookiesFor(jar, U(url), 1000)) out.push_back(c.name + "=" + c.value);
    return out;
  };
  using V = std::vector<std::string>;
  // The port is ignored for host matching. Plain http leaves out secure_only, and path "/" is not
  // under "/api".
  EXPECT_EQ(names("http://panel.example:8888/"), (V{"host_only=1", "domain_wide=2", "fresh=6"}));
  // The upper-case host still matches the lower-case jar host, and /api/v1 lies below /api.
  EXPECT_EQ(names("https://PANEL.example/api/v1"),
            (V{"host_only=1", "domain_wide=2", "api_only=3", "secure_only=4", "fresh=6"}));
  // "/apix" does not count as below "/api", so a path match needs a "/" boundary and not just a
  // string prefix.
  EXPECT_EQ(names("http://panel.example/apix"), (V{"host_only=1", "domain_wide=2", "fresh=6"}));
  EXPECT_EQ(names("http://other.example/"), (V{"domain_wide=2"}));
  // "notexample" ends in "example" but not in ".example", so the domain tail must start at a dot.
  EXPECT_EQ(names("http://notexample/"), V{});
}

TEST(CookieTest, JarLineOfASetCookie) {
  struct Case {
    Cookie cookie;
    std::string url;
    std::optional<std::string> want;
  } cases[] = {
      {{"s", "v", "", "/", false},
       "https://panel.example:8888/login",
       "panel.example\tFALSE\t/\tFALSE\t0\ts\tv"},
      {{"s", "v", "", "", false},
       "https://panel.example/api/session",
       "panel.example\tFALSE\t/api\tFALSE\t0\ts\tv"},
      {{"s", "v", ".Example", "/x", true},
       "https://panel.example/",
       "example\tTRUE\t/x\tTRUE\t0\ts\tv"},
      {{"s", "v", "other.example", "/", false}, "https://panel.example/", std::nullopt},
      {{"", "v", "", "/", false}, "https://panel.example/", std::nullopt},
      {{"s", "v\tx", "", "/", false}, "https://panel.example/", std::nullopt},
      {{"a=b", "v", "", "/", false}, "https://panel.example/", std::nullopt},
  };
  for (const auto& tc : cases) EXPECT_EQ(JarLine(tc.cookie, U(tc.url)), tc.want) << tc.url;
}

}  // namespace
}  // namespace httpc
