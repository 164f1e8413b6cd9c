/*
 * Exercises the JSON client against a fake HTTP server: each test sends requests through a client
 * from Plain, then checks the reply and what the server recorded (body text, headers, number of
 * requests). The last test calls Decode directly to pin its limits: null leaves the record as it
 * was, nesting and size are capped, and a type mismatch fails without touching the record.
 */
#include "pkg/clients/json_client/json_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/clients/json_client/decode.h"
#include "pkg/clocking/clock.h"
#include "pkg/context/ctxreqid/ctxreqid.h"
#include "testing/error_matchers.h"
#include "testing/httpfake/fake_server.h"

namespace json_client {
namespace {

using httpfake::Reply;

// Builds a new client stack over a real clock on each call, so every request in these tests goes
// through its own client.
ClientPtr Plain() {
  return New(http_client::NewFromHTTPClient(httpc::ClientBuilder(clocking::Real()).Build()));
}

struct Point {
  int x = 0;
  std::string name;
};
// Used by nlohmann when Parse or Decode fills a Point; at() and get_to throw on a missing key or a
// wrong type, and Decode reports that as an error.
void from_json(const nlohmann::json& j, Point& p) {
  j.at("x").get_to(p.x);
  j.at("name").get_to(p.name);
}

TEST(JsonClientTest, SendsTheValueTabIndentedAsJson) {
  httpfake::Server srv;
  // A 201 reply: Do hands it back as a success, since this client does not judge the status.
  srv.On("POST", "/items", Reply::Json(201, R"({"x":1,"name":"a"})"));
  auto body = std::make_shared<const nlohmann::ordered_json>(
      nlohmann::ordered_json{{"zeta", 1}, {"alpha", {{"inner", true}}}});
  auto r = Plain()->Do({.method = "POST", .url = srv.Url() + "/items", .body = body});
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 201);
  Point p;
  ASSERT_OK(r->body.Parse(&p));
  EXPECT_EQ(p.x, 1);
  EXPECT_EQ(p.name, "a");

  auto sent = srv.Requests().at(0);
  // Members in the order given, one per line, one tab per level.
  EXPECT_EQ(sent.body, "{\n\t\"zeta\": 1,\n\t\"alpha\": {\n\t\t\"inner\": true\n\t}\n}");
  EXPECT_EQ(sent.headers.Get("Content-Type"), "application/json");
}

TEST(JsonClientTest, ContentTypeAndRequestIdHeaders) {
  httpfake::Server srv;
  srv.On("GET", "/", Reply::Status(200));
  httpc::Header own;
  own.Set("Content-Type", "application/merge-patch+json");
  auto ctx = ctxreqid::NewContext(core::Context::Background(), "REQ123");
  // The context carries the request id, which must reach the server as the X-Request-ID header;
  // the caller also sets its own Content-Type.
  ASSERT_OK(Plain()->Do({.context = ctx, .method = "GET", .url = srv.Url() + "/", .header = own}));
  ASSERT_OK(Plain()->Do({.method = "GET", .url = srv.Url() + "/"}));

  auto sent = srv.Requests();
  ASSERT_EQ(sent.size(), 2u);
  // Values, not Get, so that a second Content-Type added beside the caller's would fail the check.
  EXPECT_EQ(sent[0].headers.Values("Content-Type"),
            std::vector<std::string>{"application/merge-patch+json"});
  EXPECT_EQ(sent[0].headers.Get("X-Request-ID"), "REQ123");
  EXPECT_TRUE(sent[0].body.empty());
  // No body, and still marked as JSON.
  EXPECT_EQ(sent[1].headers.Get("Content-Type"), "application/json");
  EXPECT_FALSE(sent[1].headers.Has("X-Request-ID"));
  EXPECT_TRUE(sent[1].body.empty());
}

TEST(JsonClientTest, FailuresAreWrapped) {
  httpfake::Server srv;
  srv.On("GET", "/drop", Reply::Dropped());
  srv.On("GET", "/text", Reply::Status(200, "not json"));
  auto invalid = std::make_shared<const nlohmann::ordered_json>("\xff\xfe");
  // Encoding fails before anything is sent, which is why only the /drop request reaches the
  // server.
  EXPECT_THAT(Plain()->Do({.method = "POST", .url = srv.Url() + "/x", .body = invalid}),
              tmtest::ErrorHasText("failed to marshal json request body: "));
  EXPECT_THAT(Plain()->Do({.method = "GET", .url = srv.Url() + "/drop"}),
              tmtest::ErrorHasText("json http request failed: "));
  EXPECT_EQ(srv.Requests().size(), 1u);  // the body that did not encode sent nothing

  // A 200 reply whose body is not JSON still succeeds here; only Parse fails on it.
  auto text = Plain()->Do({.method = "GET", .url = srv.Url() + "/text"});
  ASSERT_OK(text);
  Point p;
  EXPECT_THAT(text->body.Parse(&p), tmtest::ErrorHasText("failed to parse json response body: "));
}

TEST(DecodeTest, CapsSizeAndDepthAndKeepsTheRecordOnNull) {
  Point p{7, "kept"};
  EXPECT_OK(Decode("null", &p));
  EXPECT_EQ(p.x, 7);
  // 600 nested arrays, past the 512-level cap.
  EXPECT_THAT(Decode(std::string(600, '[') + std::string(600, ']'), &p),
              tmtest::ErrorHasText("deeper than 512 levels"));
  // The size is held to what the family buffers, not to 1 MiB: a trusted service's list
  // answer (a usage report of many thousand items) may be larger.
  std::string list = "[";
  // Each item is 8 bytes ("1000000," up to "1299999,"), so 300000 of them make 2,400,000 bytes,
  // more than the 1,048,576 of 1 MiB.
  for (int i = 0; i < 300000; ++i) list += std::to_string(1000000 + i) + ",";
  list.back() = ']';
  ASSERT_GT(list.size(), size_t{1} << 20);
  std::vector<int> items;
  EXPECT_OK(Decode(list, &items));
  EXPECT_EQ(items.size(), 300000u);
  // A string one byte longer than what the family buffers, plus its two quotes, is refused.
  EXPECT_THAT(Decode("\"" + std::string(http_client::kMaxBufferedBody + 1, 'a') + "\"", &p),
              tmtest::ErrorHasText("exceeds"));
  EXPECT_THAT(Decode(R"({"x":"one","name":"n"})", &p),
              tmtest::ErrorHasText("JSON value of the wrong type"));
  EXPECT_EQ(p.x, 7);  // a failed decoding leaves the record as it was
}

}  // namespace
}  // namespace json_client
