/*
 * Tests GenerateInitSettingsXMLConfig by comparing whole documents or by searching them for
 * escaped fragments. The Document helper fixes the root and credentials key names and records a
 * failed generation as a test failure. The expected Password text is built with
 * utils::SimpleEncode rather than written out, so no test depends on the scrambled form, and one
 * test reverses it with utils::SimpleDecode.
 */
#include "virtual-appliance-deployer/deployment/appliance_config/init_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/error_matchers.h"
#include "virtual-appliance-deployer/utils/simple_encode.h"

namespace appliance_config {
namespace {

std::string Document(const ClusterCredentials& cluster, const AgentCredentials& agent,
                     std::string_view machine, std::string_view branding) {
  auto doc = GenerateInitSettingsXMLConfig("UlvoAppliance", "UlvoCredentials", cluster, agent,
                                           machine, branding);
  EXPECT_OK(doc);
  // On an error the helper returns an empty string, so the caller's comparison fails against the
  // wanted text instead of reading a value that is not there.
  return doc.ok() ? doc->Reveal() : std::string();
}

// This is the one case with every element present, so it pins the element order, the two-blank
// indentation per level and the absence of a line feed after the root's end tag.
TEST(GenerateInitSettingsXMLConfigTest, WritesEveryElementInOrderAndIndented) {
  // The password is scrambled with the same function the generator calls, so the expected value
  // matches whatever it produces.
  auto scrambled = utils::SimpleEncode("pw");
  ASSERT_OK(scrambled);
  const std::string want =
      "<registry name=\"UlvoAppliance\">\n"
      "  <value name=\"MachineName\" type=\"TString\">&#34;va-tenant-1&#34;</value>\n"
      "  <value name=\"AgentBranding\" type=\"TString\">&#34;zarnvelt&#34;</value>\n"
      "  <key name=\"InitialSettings\">\n"
      "    <key name=\"UlvoCredentials\">\n"
      "      <value name=\"Applied\" type=\"Tdword\">&#34;0&#34;</value>\n"
      "      <value name=\"HostName\" type=\"TString\">"
      "&#34;https://10.1.2.3:5000/Default/svc&#34;</value>\n"
      "      <value name=\"UserName\" type=\"TString\">&#34;Default/va-user&#34;</value>\n"
      "      <value name=\"Password\" type=\"TString\">&#34;" +
      scrambled->Reveal() +
      "&#34;</value>\n"
      "    </key>\n"
      "    <key name=\"HJQCredentials\">\n"
      "      <value name=\"Applied\" type=\"Tdword\">&#34;0&#34;</value>\n"
      "      <value name=\"HostName\" type=\"TString\">&#34;https://cloud.example&#34;</value>\n"
      "      <value name=\"AccessToken\" type=\"TString\">&#34;tok&#34;</value>\n"
      "      <value name=\"IsCloud\" type=\"Tdword\">&#34;1&#34;</value>\n"
      "    </key>\n"
      "  </key>\n"
      "</registry>";
  // The machine name "va_tenant_1" must come out as "va-tenant-1", and is_cloud set to true must
  // give IsCloud "1".
  EXPECT_EQ(Document({.host_name = "https://10.1.2.3:5000/Default/svc",
                      .user_name = "Default/va-user",
                      .password = core::Secret("pw")},
                     {.access_token = core::Secret("tok"),
                      .host_name = "https://cloud.example",
                      .is_cloud = true},
                     "va_tenant_1", "zarnvelt"),
            want);
}

// An empty branding leaves out AgentBranding, empty cluster credentials leave out the credentials
// key, and an agent with neither host nor token leaves out HJQCredentials. InitialSettings is
// still written, and when empty it is a start tag directly followed by its end tag.
TEST(GenerateInitSettingsXMLConfigTest, LeavesOutWhatIsNotGiven) {
  struct Case {
    std::string name;
    ClusterCredentials cluster;
    AgentCredentials agent;
    std::string branding;
    std::string want;
  };
  const std::string machine =
      "  <value name=\"MachineName\" type=\"TString\">&#34;m&#34;</value>\n";
  // An agent with only a token still gets the whole HJQCredentials key, with an empty HostName and
  // IsCloud "0" because is_cloud defaults to false.
  const std::string hjq_token_only =
      "    <key name=\"HJQCredentials\">\n"
      "      <value name=\"Applied\" type=\"Tdword\">&#34;0&#34;</value>\n"
      "      <value name=\"HostName\" type=\"TString\">&#34;&#34;</value>\n"
      "      <value name=\"AccessToken\" type=\"TString\">&#34;t&#34;</value>\n"
      "      <value name=\"IsCloud\" type=\"Tdword\">&#34;0&#34;</value>\n"
      "    </key>\n";
  // In the last case a password alone is enough to write the credentials key, and its host and
  // user name appear as empty quoted values.
  const Case cases[] = {
      {"nothing",
       {},
       {},
       "",
       "<registry name=\"UlvoAppliance\">\n" + machine +
           "  <key name=\"InitialSettings\"></key>\n</registry>"},
      {"agent token only, no branding",
       {},
       {.access_token = core::Secret("t")},
       "",
       "<registry name=\"UlvoAppliance\">\n" + machine + "  <key name=\"InitialSettings\">\n" +
           hjq_token_only + "  </key>\n</registry>"},
      {"cluster password only",
       {.password = core::Secret("p")},
       {},
       "b",
       "<registry name=\"UlvoAppliance\">\n" + machine +
           "  <value name=\"AgentBranding\" type=\"TString\">&#34;b&#34;</value>\n"
           "  <key name=\"InitialSettings\">\n"
           "    <key name=\"UlvoCredentials\">\n"
           "      <value name=\"Applied\" type=\"Tdword\">&#34;0&#34;</value>\n"
           "      <value name=\"HostName\" type=\"TString\">&#34;&#34;</value>\n"
           "      <value name=\"UserName\" type=\"TString\">&#34;&#34;</value>\n"
           "      <value name=\"Password\" type=\"TString\">&#34;" +
           utils::SimpleEncode("p")->Reveal() +
           "&#34;</value>\n"
           "    </key>\n"
           "  </key>\n</registry>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Document(c.cluster, c.agent, "m", c.branding), c.want) << c.name;
  }
}

// Every field holds characters that EscapeXML rewrites. The checks look for each escaped form
// together with its surrounding &#34; quotes and find no apostrophe anywhere. The machine name
// shows that shell syntax is kept as it is while "_" still becomes "-".
TEST(GenerateInitSettingsXMLConfigTest, EscapesEveryValueAndName) {
  const std::string doc =
      Document({.host_name = "h'\"<>&", .user_name = "d/u\nx", .password = core::Secret("p")},
               {.access_token = core::Secret("a&b'c"), .host_name = "\t", .is_cloud = true},
               "m'_$(id)", "br'and");
  EXPECT_NE(doc.find("&#34;a&amp;b&#39;c&#34;"), std::string::npos) << doc;
  EXPECT_NE(doc.find("&#34;h&#39;&#34;&lt;&gt;&amp;&#34;"), std::string::npos) << doc;
  EXPECT_NE(doc.find("&#34;d/u&#xA;x&#34;"), std::string::npos) << doc;
  EXPECT_NE(doc.find("&#34;m&#39;-$(id)&#34;"), std::string::npos) << doc;
  EXPECT_NE(doc.find("&#34;br&#39;and&#34;"), std::string::npos) << doc;
  EXPECT_EQ(doc.find('\''), std::string::npos) << doc;

  // The root and key names are attribute values, so they are escaped as well.
  auto named = GenerateInitSettingsXMLConfig(
      "a'b", "c\"d", {.user_name = "u", .password = core::Secret("p")}, {}, "m", "");
  ASSERT_OK(named);
  EXPECT_TRUE(named->Reveal().starts_with("<registry name=\"a&#39;b\">")) << named->Reveal();
  EXPECT_NE(named->Reveal().find("<key name=\"c&#34;d\">"), std::string::npos) << named->Reveal();
}

// The test cuts the Password text out between its quote references and decodes it. The password's
// "&" and "'" must survive scrambling and escaping, and the plain password must appear nowhere in
// the document.
TEST(GenerateInitSettingsXMLConfigTest, ScrambledPasswordDecodesToThePassword) {
  const std::string doc =
      Document({.host_name = "h", .password = core::Secret("s3cret&'")}, {}, "m", "");
  const std::string open = "<value name=\"Password\" type=\"TString\">&#34;";
  const size_t at = doc.find(open);
  ASSERT_NE(at, std::string::npos) << doc;
  const size_t end = doc.find("&#34;", at + open.size());
  auto decoded = utils::SimpleDecode(doc.substr(at + open.size(), end - at - open.size()));
  ASSERT_OK(decoded);
  EXPECT_EQ(decoded->Reveal(), "s3cret&'");
  EXPECT_EQ(doc.find("s3cret"), std::string::npos);
}

// A host name marks the cluster credentials as set, so the empty password is scrambled. The
// encoder's refusal of an empty target then becomes the whole call's error, wrapped with the text
// shown.
TEST(GenerateInitSettingsXMLConfigTest, EmptyClusterPasswordBesideAHostFails) {
  auto doc = GenerateInitSettingsXMLConfig("UlvoAppliance", "UlvoCredentials", {.host_name = "h"},
                                           {}, "m", "");
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().text(),
            "failed to convert the password. User credentials for the virtualization host "
            "won't be applied: encoded target can't be empty");
}

}  // namespace
}  // namespace appliance_config
