#include "virtual-appliance-deployer/deployment/appliance_config/xml_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace appliance_config {
namespace {

TEST(EscapeXMLTest, WritesReferencesAndReplacesWhatXMLCannotHold) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text 123", "plain text 123"},
      {"\"'&<>", "&#34;&#39;&amp;&lt;&gt;"},
      {"a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
      {"&amp;", "&amp;amp;"},
      {"$(id) `id` ; | \\", "$(id) `id` ; | \\"},
      // Valid UTF-8 and characters of the XML range are kept, including U+FFFD itself.
      {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\x7F" + fffd,
       "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\x7F" + fffd},
      // Control characters outside the XML range.
      {std::string("a\0b", 3), "a" + fffd + "b"},
      {"\x01\x1B\x1F", fffd + fffd + fffd},
      {"\xEF\xBF\xBE\xEF\xBF\xBF", fffd + fffd},  // U+FFFE, U+FFFF
      // Invalid UTF-8: each bad byte is replaced.
      {"\xFF", fffd},
      {"a\xC3", "a" + fffd},                            // cut short
      {"\xC0\xAF", fffd + fffd},                        // overlong "/"
      {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"\x80'", fffd + "&#39;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeXML(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace appliance_config
