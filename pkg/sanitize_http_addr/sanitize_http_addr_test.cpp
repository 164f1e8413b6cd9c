/*
 * Checks that sanitizing keeps only the scheme and host for plain, schemed, upper-case, IPv6 and
 * user-info inputs. Also checks that blank or unparsable input gives the two documented errors.
 */
#include "pkg/sanitize_http_addr/sanitize_http_addr.h"

#include <gtest/gtest.h>

#include "testing/error_matchers.h"

namespace sanitize_http_addr {
namespace {

TEST(SanitizeHttpAddressTest, KeepsSchemeAndHostOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" 10.0.0.5:8888/admin?x=1 ", "https://10.0.0.5"},
      {"http://10.0.0.7:8888/", "http://10.0.0.7"},
      {"panel.example", "https://panel.example"},
      {"HTTPS://Panel.example:443/x", "https://Panel.example"},
      {"http-gw.local", "https://http-gw.local"},  // a host that merely contains "http"
      {"[fd00::1]:8443/admin", "https://[fd00::1]"},
      {"https://user@panel.example:8443", "https://user@panel.example"},
  };
  // Each row streams its input with any failure, so a broken case names itself.
  for (const auto& tc : cases) {
    auto got = SanitizeHttpAddress(tc.in);
    ASSERT_OK(got) << tc.in;
    EXPECT_EQ(*got, tc.want) << tc.in;
  }
}

TEST(SanitizeHttpAddressTest, RefusesEmptyAndUnparsableAddresses) {
  for (const char* in : {"", "   ", "\t\n"}) {
    EXPECT_EQ(SanitizeHttpAddress(in).error().text(), "input address is empty") << in;
  }
  // The space inside the host makes the URI parser fail. Only the error's prefix is checked,
  // because the cause after it comes from the parser.
  EXPECT_THAT(SanitizeHttpAddress("http://bad host/"),
              tmtest::ErrorHasText("failed to parse URI: "));
}

}  // namespace
}  // namespace sanitize_http_addr
