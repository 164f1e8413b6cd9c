/*
 * Table tests of CreateServerURL with the default port "5000". One table lists addresses and the
 * base addresses they become. The other lists refused addresses with their expected error text and
 * checks that a parse error stays attached as the cause.
 */
#include "virtual-appliance-deployer/deployment/appliance_config/server_url.h"

#include <gtest/gtest.h>

#include "testing/error_matchers.h"

namespace appliance_config {
namespace {

TEST(CreateServerURLTest, NormalisesAddresses) {
  struct Case {
    std::string address;
    std::string want;
  };
  // The cases cover a bare host that gets https and the default port, a kept port, a dropped
  // trailing slash, an upper-case scheme that comes out in lower case, IPv6 addresses with and
  // without brackets, a kept query, and an empty port after ":" that gets the default.
  const Case cases[] = {
      {"10.1.2.3", "https://10.1.2.3:5000"},
      {"10.1.2.3:35357", "https://10.1.2.3:35357"},
      {"https://10.1.2.3:5000/", "https://10.1.2.3:5000"},
      {"http://10.1.2.3", "http://10.1.2.3:5000"},
      {"HTTPS://cluster.example", "https://cluster.example:5000"},
      {"cluster.example", "https://cluster.example:5000"},
      {"cluster.example:443", "https://cluster.example:443"},
      {"http://[fd00::1]", "http://[fd00::1]:5000"},
      {"[fd00::1]", "https://[fd00::1]:5000"},
      // Without brackets the last group of an IPv6 address is not a port.
      {"fd00::1", "https://[fd00::1]:5000"},
      {"https://fd00::10.1.2.3", "https://[fd00::10.1.2.3]:5000"},
      {"[fd00::1]:8443", "https://[fd00::1]:8443"},
      {"https://[fd00::1]:8443/", "https://[fd00::1]:8443"},
      {"https://h?region=one", "https://h:5000?region=one"},
      {"https://h:", "https://h:5000"},
  };
  for (const Case& c : cases) {
    auto got = CreateServerURL(c.address, "5000");
    ASSERT_OK(got) << c.address;
    EXPECT_EQ(*got, c.want) << c.address;
  }
}

TEST(CreateServerURLTest, RefusesWhatIsNotAServerAddress) {
  struct Case {
    std::string address;
    std::string want;  // the whole error text, or its start when it ends with ": "
  };
  // Addresses that parse but are not accepted, such as one with a path, a double slash, another
  // scheme or user information, get the bare message. Those the parser or the host check refuse
  // carry the cause after ": ".
  const Case cases[] = {
      {"", "URL should not be empty"},
      {"https://10.1.2.3/identity", "could not parse address https://10.1.2.3/identity"},
      {"https://10.1.2.3//", "could not parse address https://10.1.2.3//"},
      {"ftp://10.1.2.3", "could not parse address ftp://10.1.2.3"},
      {"https://user@10.1.2.3", "could not parse address https://user@10.1.2.3"},
      {"10.1.2.3/v3", "could not parse address 10.1.2.3/v3"},
      {"10.1.2.3:abc", "could not parse address 10.1.2.3:abc: "},
      {"[fd00::1", "could not parse address [fd00::1: "},
      {"host#frag", "could not parse address host#frag: "},
      {"bad host", "could not parse address bad host: "},
      {"h\nx", "could not parse address h\nx: "},
  };
  for (const Case& c : cases) {
    auto got = CreateServerURL(c.address, "5000");
    // The streamed *got is evaluated only when the assertion fails, which is exactly when a value
    // was produced.
    ASSERT_FALSE(got.ok()) << c.address << " gave " << *got;
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.error().text().starts_with(c.want)) << got.error().text();
      EXPECT_TRUE(got.error().Unwrap()) << "the parse error stays attached";
    } else {
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
}

}  // namespace
}  // namespace appliance_config
