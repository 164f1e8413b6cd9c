#include "pkg/urlx/url.h"

#include <gtest/gtest.h>

#include "pkg/strx/strx.h"
#include "pkg/urlx/connectable.h"
#include "pkg/urlx/path.h"
#include "pkg/urlx/query.h"
#include "pkg/urlx/redact.h"
#include "testing/error_matchers.h"

namespace urlx {
namespace {

TEST(URLTest, ParseSplitsAndPrintsBack) {
  struct Case {
    std::string in, scheme, host, path, query, fragment;
  };
  const Case cases[] = {
      {"https://user:pw@example.com:8443/a/b%20c?x=1&y=2#frag", "https", "example.com:8443",
       "/a/b%20c", "x=1&y=2", "frag"},
      {"http://127.0.0.1:9090", "http", "127.0.0.1:9090", "", "", ""},
      {"HTTP://h/p?", "http", "h", "/p", "", ""},
      {"/only/path?q", "", "", "/only/path", "q", ""},
      {"relative/path", "", "", "relative/path", "", ""},
      {"//host/p", "", "host", "/p", "", ""},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    ASSERT_OK(u) << c.in << ": " << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_query, c.query) << c.in;
    EXPECT_EQ(u->fragment, c.fragment) << c.in;
  }
  EXPECT_EQ(Parse("https://user:pw@example.com:8443/a/b%20c?x=1#f")->String(),
            "https://user:pw@example.com:8443/a/b%20c?x=1#f");
  EXPECT_EQ(Parse("HTTP://h/p?")->String(), "http://h/p?");
}

// A host's brackets and port are read whole; what a client needs to connect is checked on
// request.
TEST(URLTest, HostAndPort) {
  struct Case {
    std::string in, parse_error, connect_error;
  };
  const Case cases[] = {
      {"http://h:8080/x", "", ""},
      {"http://[::1]:5000/v3", "", ""},
      {"http://[::1]/v3", "", ""},
      {"http://h:/x", "", ""},  // an empty port means the scheme's
      {"http://[::1/x", "missing ']' in host", ""},
      {"http://[::1", "missing ']' in host", ""},
      {"http://[::1]x/", "invalid port \"x\" after host", ""},
      {"http://h:-1/", "invalid port \":-1\" after host", ""},
      {"http://h:abc/", "invalid port \":abc\" after host", ""},
      {"http://u:p@h:1/", "", ""},
      {"http://h:65535/", "", ""},
      {"http://h:65536/", "", "port 65536 is not within 1 to 65535"},
      {"http://h:0/", "", "port 0 is not within 1 to 65535"},
      {"http://h:000080/", "", ""},
      {"http://h:99999999999999999999/", "", "port 99999999999999999999 is not within 1 to 65535"},
      {"http:///v3", "", "missing host"},
      {"http://:80/v3", "", "missing host"},
      {"ftp://h/", "", "unsupported scheme \"ftp\": want http or https"},
      {"/only/a/path", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseRequestURI(c.in);
    if (!c.parse_error.empty()) {
      ASSERT_THAT(u, tmtest::ErrorTextIs("failed to parse URL " + strx::Quote(c.in) + ": " +
                                         c.parse_error));
      continue;
    }
    ASSERT_OK(u);
    core::Error err = CheckConnectable(*u);
    EXPECT_EQ(err ? err.text() : "", c.connect_error);
  }
}

TEST(URLTest, ParseRefusesBrokenInput) {
  for (const char* bad : {"http://h/%zz", "http://h/a\nb", ":nothing", "http://bad host/"}) {
    EXPECT_THAT(Parse(bad), tmtest::ErrorHasText("failed to parse URL")) << bad;
  }
  // A request target is an absolute URL or an absolute path.
  EXPECT_OK(ParseRequestURI("http://prom:9090/prom"));
  EXPECT_OK(ParseRequestURI("/prom"));
  for (const char* bad : {"prom:9090", "relative/path", ""}) {
    EXPECT_THAT(ParseRequestURI(bad), tmtest::ErrorHasText("invalid URI for request")) << bad;
  }
  auto e = ParseRequestURI("relative");
  EXPECT_EQ(e.error().text(), "failed to parse URL \"relative\": invalid URI for request");
  // The text in a failure is Go-quoted: a control character shows as its escape, not raw.
  EXPECT_EQ(Parse("http://h/a\nb").error().text(),
            R"(failed to parse URL "http://h/a\nb": invalid control character in URL)");
  EXPECT_EQ(QueryUnescape("a%\xff").error().text(), R"(invalid URL escape "%\xff")");
}

TEST(URLTest, RedactedHidesThePasswordOnly) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"https://user:pw@example.com:8443/a?x=1#f", "https://user:xxxxx@example.com:8443/a?x=1#f"},
      {"https://user:@h", "https://user:xxxxx@h"},
      {"https://user@h/p", "https://user@h/p"},
      {"https://h:8888/a@b", "https://h:8888/a@b"},
      {"https://u:p%40ss@w@h?q=a:b@c", "https://u:xxxxx@h?q=a:b@c"},
      {"http://u:pw@h#a@b:c", "http://u:xxxxx@h#a@b:c"},
      {"https://u:pw@bad host/x", "https://u:xxxxx@bad host/x"},
      {"h:5000/v3", "h:5000/v3"},
      {"/only/path", "/only/path"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Redacted(c.in), c.want) << c.in;
  EXPECT_EQ(Parse("https://u:pw@bad host/").error().text(),
            R"(failed to parse URL "https://u:xxxxx@bad host/": invalid character in host name)");
}

TEST(URLTest, ResolveReference) {
  // RFC 3986 section 5.4.1 against http://a/b/c/d;p?q, plus the client stack's own uses.
  struct Case {
    std::string base, ref, want;
  };
  const Case cases[] = {
      {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
      {"http://a/b/c/d;p?q", "/g", "http://a/g"},
      {"http://a/b/c/d;p?q", "//g", "http://g"},
      {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
      {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
      {"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
      {"http://a/b/c/d;p?q", ".", "http://a/b/c/"},
      {"http://a/b/c/d;p?q", "..", "http://a/b/"},
      {"http://a/b/c/d;p?q", "../g", "http://a/b/g"},
      {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "g;x=1/../y", "http://a/b/c/y"},
      // API root of a query client: the base's query and fragment do not survive.
      {"http://prom:9090/", "api/v1/", "http://prom:9090/api/v1/"},
      {"http://prom:9090/prom/?x=1#f", "api/v1/", "http://prom:9090/prom/api/v1/"},
      // Joined endpoint paths: the base query is dropped.
      {"https://cloud/api/?a=1", "x/tasks", "https://cloud/api/x/tasks"},
      {"https://cloud/api/", "/abs", "https://cloud/abs"},
  };
  for (const auto& c : cases) {
    auto base = Parse(c.base);
    auto ref = Parse(c.ref);
    ASSERT_OK(base) << c.base;
    ASSERT_OK(ref) << c.ref;
    EXPECT_EQ(base->ResolveReference(*ref).String(), c.want) << c.base << " + " << c.ref;
  }
}

TEST(URLTest, StringParsesBackToTheSameURL) {
  // Each text is printed back unchanged, and parsing the printed text gives the same URL.
  const char* texts[] = {
      "https://user:pw@example.com:8443/a/b%20c?x=1&y=2#frag",
      "kpx.example.invalid:5000/v3",  // scheme with a rootless path: no authority
      "mailto:ops@example.invalid",
      "a:b/c?q#f",
      "a:",
      "a:/rooted",
      "////x",  // empty authority, path "//x"
      "http:////x",
      "http://",
      "//",
      "//@/x",
      "//u@/x",
      "//host",
      "http://h/p?",
      "http://h?#f",
      "/only/path?q",
      "relative/path",
      "1a:b",
      "?q",
      "#f#g",
      "",
  };
  for (const char* text : texts) {
    auto u = Parse(text);
    ASSERT_OK(u) << text;
    const std::string printed = u->String();
    auto again = Parse(printed);
    ASSERT_OK(again) << text << " printed as " << printed;
    EXPECT_TRUE(*again == *u) << text << " printed as " << printed;
    if (std::string_view(text) != "//@/x") {
      EXPECT_EQ(printed, text);
    }
  }
  auto rootless = Parse("kpx.example.invalid:5000/v3");
  EXPECT_EQ(rootless->host, "");
  EXPECT_EQ(rootless->path, "5000/v3");
  auto empty_authority = Parse("////x");
  EXPECT_TRUE(empty_authority->HasAuthority());
  EXPECT_EQ(empty_authority->host, "");
  EXPECT_EQ(empty_authority->path, "//x");

  // A request target parses back as a request target.
  for (const char* text : {"//x", "/a#b", "http://h/p?q", "http:////x", "/p?"}) {
    auto u = ParseRequestURI(text);
    ASSERT_OK(u) << text;
    EXPECT_EQ(u->String(), text);
    EXPECT_TRUE(*ParseRequestURI(u->String()) == *u) << text;
  }
}

TEST(URLTest, JoinSegmentsKeepsEachIdOneSegment) {
  // The credential store's collection and the account server's tenants, with ids that try to
  // climb out of them.
  auto credentials = JoinSegments(*Parse("https://dc.example.invalid/api/credentials_store"),
                                  {"v3", "credentials"});
  ASSERT_OK(credentials);
  ASSERT_EQ(credentials->String(),
            "https://dc.example.invalid/api/credentials_store/v3/credentials");
  auto tenants = JoinSegments(*Parse("https://dc.example.invalid/dc/api/2/?x=1"), {"tenants"});
  ASSERT_OK(tenants);
  ASSERT_EQ(tenants->String(), "https://dc.example.invalid/dc/api/2/tenants");

  struct Case {
    const URL* base;
    std::string id, path;  // path empty: refused
  };
  const Case cases[] = {
      {&*credentials, "2f6b0c4e", "/api/credentials_store/v3/credentials/2f6b0c4e"},
      {&*credentials, "../../../api/2/users/x",
       "/api/credentials_store/v3/credentials/..%2F..%2F..%2Fapi%2F2%2Fusers%2Fx"},
      {&*credentials, "a/b", "/api/credentials_store/v3/credentials/a%2Fb"},
      {&*credentials, "/abs", "/api/credentials_store/v3/credentials/%2Fabs"},
      {&*credentials, "x/", "/api/credentials_store/v3/credentials/x%2F"},
      {&*credentials, "%2e%2e", "/api/credentials_store/v3/credentials/%252e%252e"},
      {&*credentials, "...", "/api/credentials_store/v3/credentials/..."},
      {&*credentials, "id with space?#",
       "/api/credentials_store/v3/credentials/id%20with%20space%3F%23"},
      {&*credentials, "..", ""},
      {&*credentials, ".", ""},
      {&*credentials, "", ""},
      {&*tenants, "8d1e", "/dc/api/2/tenants/8d1e"},
      {&*tenants, "../users/x", "/dc/api/2/tenants/..%2Fusers%2Fx"},
      {&*tenants, "..", ""},
  };
  for (const auto& c : cases) {
    auto joined = JoinSegments(*c.base, {c.id});
    if (c.path.empty()) {
      ASSERT_THAT(joined, tmtest::ErrorTextIs("invalid path segment \"" + c.id + "\"")) << c.id;
      continue;
    }
    ASSERT_OK(joined) << c.id;
    EXPECT_EQ(joined->path, c.path) << c.id;
    // The id stays one segment once the URL is sent as text and read back.
    auto sent = Parse(joined->String());
    ASSERT_OK(sent);
    EXPECT_EQ(sent->path, c.path) << c.id;
    EXPECT_EQ(sent->host, "dc.example.invalid");
  }
  // A refused segment anywhere in the list refuses the whole join.
  EXPECT_THAT(JoinSegments(*credentials, {"a", "..", "b"}),
              tmtest::ErrorHasText("invalid path segment \"..\""));
}

TEST(PathTest, CleanAndJoin) {
  struct Case {
    std::string in, want;
  };
  const Case clean[] = {
      {"", "."},       {"/", "/"},        {"a//b/", "a/b"},      {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"}, {"../a/..", ".."}, {"a/b/../../..", ".."}};
  for (const auto& c : clean) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;

  EXPECT_EQ(JoinPath({"x", "tasks"}), "x/tasks");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"/api/agent_direct/", "A", "/api/tasks/"}), "/api/agent_direct/A/api/tasks");
  EXPECT_EQ(JoinPath({"a/", "/b", "../c"}), "a/c");

  EXPECT_EQ(RemoveDotSegments("/a/b/../c/."), "/a/c/");
  EXPECT_EQ(EscapePath("id with space?#/x"), "id%20with%20space%3F%23/x");
  EXPECT_EQ(*EscapePathSegment("id with space?#/x"), "id%20with%20space%3F%23%2Fx");
}

TEST(QueryTest, EncodeParseAndEscape) {
  Values v;
  v.Set("query", "sum(up{job=\"node\"}) / 2");
  v.Add("b", "2");
  v.Add("b", "1");
  v.Set("a", "x&y=z");
  EXPECT_EQ(v.Encode(), "a=x%26y%3Dz&b=2&b=1&query=sum%28up%7Bjob%3D%22node%22%7D%29+%2F+2");

  auto parsed = ParseQuery(v.Encode());
  ASSERT_OK(parsed);
  EXPECT_EQ(parsed->Get("query"), "sum(up{job=\"node\"}) / 2");
  EXPECT_EQ(*parsed->Find("b"), (std::vector<std::string>{"2", "1"}));

  v.SetAll("b", {});
  EXPECT_FALSE(v.Has("b"));
  EXPECT_TRUE(v.Has("a"));

  EXPECT_THAT(ParseQuery("a=%zz"), tmtest::ErrorHasText("invalid URL escape \"%zz\""));
  EXPECT_THAT(ParseQuery("a=1;b=2"), tmtest::ErrorHasText("invalid semicolon separator in query"));
  EXPECT_EQ(QueryEscape("ü ~"), "%C3%BC+~");
  EXPECT_EQ(*QueryUnescape("a+b%2B"), "a b+");
}

}  // namespace
}  // namespace urlx
