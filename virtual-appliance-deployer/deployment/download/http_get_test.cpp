/*
 * Tests HttpGet and HttpGetDocument against a fake server and a port that refuses connections. One
 * table covers every error step, and each case checks only a prefix of the error text, because the
 * wrapped causes vary. A second test shows that a context cancelled before the call fails without
 * any request reaching the server. That error counts as a context error, while a plain error with
 * similar text does not.
 */
#include "virtual-appliance-deployer/deployment/download/http_get.h"

#include <gtest/gtest.h>

#include "pkg/clocking/clock.h"
#include "testing/appliancefake/download_area.h"
#include "testing/error_matchers.h"

namespace download {
namespace {

TEST(HttpGet, BodiesAndErrors) {
  httpfake::Server server;
  server.On("GET", "/ok", httpfake::Reply::Status(200, "0123456789"));
  server.On("GET", "/gone", httpfake::Reply::Status(410, "bye"));
  // The fake cuts the 10-byte body short, so the read fails after a 200.
  server.On("GET", "/cut",
            httpfake::Reply::Status(200, "0123456789").With(httpfake::Fault::kTruncate));
  appliancefake::RefusingPort refusing;
  const httpc::Client client = httpc::ClientBuilder(clocking::Real()).Build();
  const core::Context ctx = core::Context::Background();
  const std::string base = server.Url();

  auto ok = HttpGet(ctx, client, base + "/ok", 10);
  ASSERT_OK(ok);
  EXPECT_EQ(*ok, "0123456789");

  struct Case {
    std::string url;
    size_t limit;
    std::string want;  // the start of the error's text
  };
  const std::vector<Case> cases = {
      {"/relative/path", 10, "failed to create request for /relative/path: URL is not absolute"},
      {"http://bad host/", 10,
       "failed to create request for http://bad host/: failed to parse URL"},
      {refusing.Url() + "/x", 10, "failed to download " + refusing.Url() + "/x: "},
      {base + "/gone", 10, "failed to download " + base + "/gone: status 410 (Gone)"},
      {base + "/ok", 9, "failed to read " + base + "/ok response body: body exceeds 9 bytes"},
      {base + "/cut", 10, "failed to read " + base + "/cut response body: "},
  };
  for (const Case& c : cases) {
    auto got = HttpGet(ctx, client, c.url, c.limit);
    ASSERT_FALSE(got.ok()) << c.url;
    // rfind(want, 0) == 0 checks only that the text starts with `want`.
    EXPECT_EQ(got.error().text().rfind(c.want, 0), 0u) << got.error().text();
  }
  // Documents name the URL of a transport error in quotes.
  EXPECT_THAT(HttpGetDocument(ctx, client, refusing.Url() + "/d", 10),
              tmtest::ErrorHasText("failed to download \"" + refusing.Url() + "/d\": "));
}

TEST(HttpGet, TheContextsEndIsAContextError) {
  httpfake::Server server;
  server.On("GET", "/ok", httpfake::Reply::Status(200, "x"));
  const httpc::Client client = httpc::ClientBuilder(clocking::Real()).Build();
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancelled before the call, so the request is never sent.
  cancel();
  auto got = HttpGet(ctx, client, server.Url() + "/ok", 10);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(IsContextError(got.error()));
  EXPECT_TRUE(IsContextError(core::Wrap(core::kDeadlineExceeded, "x")));
  // A matching message is not enough: the error must be, or wrap, the context's own error.
  EXPECT_FALSE(IsContextError(core::New("context canceled")));
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace download
