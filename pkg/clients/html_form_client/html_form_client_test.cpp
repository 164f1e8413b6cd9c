#include "pkg/clients/html_form_client/html_form_client.h"

#include <gtest/gtest.h>

#include "pkg/clocking/clock.h"
#include "testing/error_matchers.h"
#include "testing/httpfake/fake_server.h"

namespace html_form_client {
namespace {

using httpfake::Reply;

TEST(HtmlFormClientTest, SendsSortedFormAndReturnsEveryStatus) {
  httpfake::Server srv;
  srv.On("POST", "/token", {Reply::Status(200, "ok"), Reply::Status(400, "bad")});
  ClientPtr c = New(http_client::NewFromHTTPClient(httpc::ClientBuilder(clocking::Real()).Build()));
  Request req{.method = "POST", .url = srv.Url() + "/token"};
  req.header.Set("X-Custom", "1");
  req.values.Set("scope", "a b");
  req.values.Set("client_id", "c&1");

  auto first = c->Do(req);
  auto second = c->Do(req);  // the same request again: one Content-Type each time
  ASSERT_OK(first);
  ASSERT_OK(second);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(second->status, 400);
  EXPECT_EQ(second->body, "bad");
  for (const auto& sent : srv.Requests()) {
    EXPECT_EQ(sent.body, "client_id=c%261&scope=a+b");
    EXPECT_EQ(sent.headers.Values("Content-Type"),
              std::vector<std::string>{"application/x-www-form-urlencoded"});
    EXPECT_EQ(sent.headers.Get("X-Custom"), "1");
  }
  EXPECT_FALSE(req.header.Has("Content-Type"));  // the caller's header is not changed
}

}  // namespace
}  // namespace html_form_client
