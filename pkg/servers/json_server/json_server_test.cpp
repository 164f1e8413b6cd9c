/*
 * Exercises the JSON adapter end to end through Adapt, by building server requests with NewRequest
 * and reading back the server responses. EchoItem decodes into the small Item record, so one
 * handler shows how bodies are decoded, inflated and refused. Lines installs a logger entry in the
 * request context and gathers every formatted line, so tests can search the trace and error output
 * for request ids, masked headers and redacted bodies. The last test checks EncodeJSON byte for
 * byte against EncodeJSONByDump, a reference built on the library's dump. That covers scalars,
 * containers, numbers and invalid UTF-8.
 */
#include "pkg/servers/json_server/json_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "pkg/jsonrec/record.h"
#include "pkg/logging/logging.h"
#include "pkg/request_id/request_id.h"
#include "testing/error_matchers.h"
#include "testing/gzip.h"
#include "testing/result_matchers.h"

namespace json_server {
namespace {

using ::testing::HasSubstr;

struct Item {
  std::string name;
  int64_t count = 0;
};

// Both fields are optional, so a body without them decodes to the defaults, as the "deep within
// the cap" case answers with name "" and count 0.
constexpr auto JsonFields(jsonrec::Tag<Item>) {
  return jsonrec::Fields(jsonrec::Optional("name", &Item::name),
                         jsonrec::Optional("count", &Item::count));
}

// The plain-text lines of the requests, at every level.
struct Lines {
  // Mutable so the const All() can lock it; the sink may be called from the adapter while another
  // thread reads.
  mutable std::mutex mu;
  std::vector<std::string> lines;
  // The sink captures this, so a Lines must outlive every context holding its entry; trace level
  // keeps the adapter's trace lines.
  logging::Entry Entry() {
    return logging::Entry(
        [this](logging::Level level, std::string_view msg,
               const std::vector<logging::Field>& fields) {
          std::lock_guard lock(mu);
          lines.push_back(logging::FormatLine("t", level, msg, fields));
        },
        logging::Level::kTrace);
  }
  std::string All() const {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

// The target "/x?a=1" is what shows up as the url field in the log assertions below.
server::Request NewRequest(std::string body = {}, server::Headers headers = {}) {
  server::Request r;
  r.method = "POST";
  r.target = "/x?a=1";
  r.path = "/x";
  r.query = "a=1";
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.ctx = core::Context::Background();
  return r;
}

// Decodes the body into an Item and answers its name, or 400 with the decoder's error.
Response EchoItem(Request& r) {
  auto item = ParseBody<Item>(r);
  // The decoder's error text becomes the answer, which lets the empty-body case compare the exact
  // message.
  if (!item.ok()) return {400, nlohmann::ordered_json{{"error", item.error().text()}}};
  return {200, jsonrec::Encode(*item)};
}

TEST(JsonServer, DecodesBodiesAsTheRequestAnnouncesThem) {
  struct Case {
    std::string name;
    std::string body;
    server::Headers headers;
    int status;
    std::string answer;
  };
  const std::string plain = R"({"name":"a","count":2,"unknown":{"x":[1]}})";
  // An empty answer means only the status is checked, for cases whose error text comes from the
  // parser.
  const std::vector<Case> cases = {
      {"plain, unknown keys ignored", plain, {}, 200, R"({"name":"a","count":2})"},
      {"without content type",
       plain,
       {{"Content-Type", "text/plain"}},
       200,
       R"({"name":"a","count":2})"},
      {"gzip",
       tmtest::Gzip(plain),
       {{"Content-Encoding", "gzip"}},
       200,
       R"({"name":"a","count":2})"},
      {"gzip announced in capitals is not inflated",
       tmtest::Gzip(plain),
       {{"Content-Encoding", "GZIP"}},
       400,
       ""},
      {"gzip announced without a gzip header",
       plain,
       {{"Content-Encoding", "gzip"}},
       200,
       R"({"name":"a","count":2})"},
      {"empty body", "", {}, 400, R"({"error":"unexpected end of JSON input"})"},
      // Nesting past the cap is refused even under a key the record ignores.
      {"too deep", R"({"u":)" + std::string(40, '[') + std::string(40, ']') + "}", {}, 400, ""},
      {"deep within the cap",
       R"({"u":)" + std::string(20, '[') + std::string(20, ']') + "}",
       {},
       200,
       R"({"name":"","count":0})"},
  };
  // Each case goes through a fresh adapter, so no state is carried between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server::Request req = NewRequest(c.body, c.headers);
    server::Response res = Adapt(EchoItem)(req);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
    if (!c.answer.empty()) {
      EXPECT_EQ(res.body, c.answer);
    }
  }
}

// A gzip bomb is inflated only up to the cap: the handler learns it is too large.
TEST(JsonServer, InflatesAGzipBodyOnlyUpToTheCap) {
  // Eight mebibytes of spaces compress far below the cap, so the raw body passes any size check
  // and only the inflate limit can stop it.
  const std::string bomb = tmtest::Gzip(std::string(8 << 20, ' ') + "{}");
  ASSERT_LT(bomb.size(), kMaxBodyBytes);
  server::Request req = NewRequest(bomb, {{"Content-Encoding", "gzip"}});
  core::Error seen;
  // The handler answers 413 whatever happens; only the error seen from parse_body is checked.
  server::Response res = Adapt([&](Request& r) -> Response {
    auto body = r.parse_body();
    seen = body.ok() ? core::Error() : body.error();
    return {413, std::nullopt};
  })(req);
  EXPECT_THAT(seen, tmtest::ErrorIs(kBodyTooLarge));
  // Exactly kMaxBodyBytes after inflating is accepted, so the limit is inclusive.
  EXPECT_THAT(DecodeBody(tmtest::Gzip(std::string(kMaxBodyBytes, 'x')), true),
              tmtest::IsOkAndHolds(std::string(kMaxBodyBytes, 'x')));
  // A plain body one byte past the cap is refused too, so the limit holds without gzip.
  EXPECT_THAT(DecodeBody(std::string(kMaxBodyBytes + 1, 'x'), false),
              tmtest::ErrorIs(kBodyTooLarge));
}

TEST(JsonServer, WritesTheStatusAlwaysAsJSON) {
  server::Request req = NewRequest();
  // A null body gives an empty reply that still carries the JSON content type.
  server::Response none = Adapt([](Request&) { return Response{204, std::nullopt}; })(req);
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.body, "");
  EXPECT_EQ(none.headers.Get("Content-Type"), "application/json");

  // ordered_json keeps insertion order, so "b" stays before "a" in the expected text.
  server::Response escaped = Adapt([](Request&) {
    return Response{200, nlohmann::ordered_json{{"b", "<a&b>"}, {"a", 1}}};
  })(req);
  EXPECT_EQ(escaped.body, R"({"b":"\u003ca\u0026b\u003e","a":1})");

  Lines lines;
  req.ctx = logging::ContextWithEntry(req.ctx, lines.Entry());
  // The bytes are not valid UTF-8, so encoding fails, the status stays 200, the body stays empty
  // and an error line is logged.
  server::Response bad = Adapt([](Request&) {
    return Response{200, nlohmann::ordered_json{{"b", std::string("\xff\xfe")}}};
  })(req);
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.body, "") << "a body that cannot be encoded is not written";
  EXPECT_THAT(lines.All(), HasSubstr("level=error msg=\"json marshaling error\""));
}

TEST(JsonServer, AnswersAFaultOfTheHandlerWith500AndLogsIt) {
  Lines lines;
  server::Request req = NewRequest();
  // The request id goes in first and the logger entry wraps it, so the fault line shows both the
  // url and requestID fields.
  req.ctx =
      logging::ContextWithEntry(request_id::ContextWithRequestID(req.ctx, "rid-1"), lines.Entry());
  server::Response res = Adapt([](Request&) -> Response { throw std::runtime_error("boom"); })(req);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Internal Server Error\n");
  EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff");
  const std::string all = lines.All();
  EXPECT_THAT(all, HasSubstr("level=error msg=\"panic in json server handler\" url=\"/x?a=1\" "
                             "requestID=rid-1 error=boom stack="));
}

// The request id: the context's, else the header's when it is short and printable, else a new
// one; the handler's context
// carries it to the plain-text logger.
TEST(JsonServer, GivesTheHandlerARequestID) {
  struct Case {
    std::string name;
    std::optional<std::string> in_context;
    std::string header;
    std::string want;  // empty: a new UUID
  };
  const std::vector<Case> cases = {
      {"context", "ctx-id", "hdr-id", "ctx-id"},
      {"header", std::nullopt, "hdr-id", "hdr-id"},
      {"new", std::nullopt, "", ""},
      {"a header too long to keep", std::nullopt, std::string(129, 'a'), ""},
      {"a header with a control character", std::nullopt, "id\x1b[2J", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server::Request req = NewRequest();
    if (c.in_context) req.ctx = request_id::ContextWithRequestID(req.ctx, *c.in_context);
    if (!c.header.empty()) req.headers.Set("X-Request-ID", c.header);
    std::string got;
    Adapt([&](Request& r) {
      got = request_id::FromContext(r.ctx).value_or("");
      return Response{204, std::nullopt};
    })(req);
    // A new id is checked only by its 36-character length, since its value is random.
    if (c.want.empty()) {
      EXPECT_EQ(got.size(), 36u) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// The trace lines name method, URL and headers, with credentials masked, and the bodies, which
// a route with secret bodies never shows.
TEST(JsonServer, TraceLinesMaskCredentialsAndSecretBodies) {
  // Runs once with open bodies and once with secret ones, over the same headers and body.
  for (bool secret : {false, true}) {
    SCOPED_TRACE(secret);
    Lines lines;
    server::Request req =
        NewRequest(R"({"name":"device-code-1"})",
                   {{"Authorization", "Bearer tok-1"}, {"X-Auth-Token", "tok-2"}, {"A", "b"}});
    req.ctx = logging::ContextWithEntry(req.ctx, lines.Entry());
    Adapt(EchoItem, {.secret_bodies = secret})(req);
    const std::string all = lines.All();
    EXPECT_THAT(all, HasSubstr("msg=\"json server request\""));
    EXPECT_THAT(all, HasSubstr("Authorization:[***]"));
    EXPECT_THAT(all, HasSubstr("A:[b]"));
    // Neither credential value may appear anywhere, not only under Authorization.
    EXPECT_THAT(all, ::testing::Not(HasSubstr("tok-")));
    if (secret) {
      EXPECT_THAT(all, ::testing::Not(HasSubstr("device-code-1")));
      EXPECT_THAT(all, HasSubstr("body=[redacted]"));
    } else {
      EXPECT_THAT(all, HasSubstr("device-code-1"));
    }
  }
}

TEST(JsonServer, ParsesQueries) {
  // Covers a repeated key whose values keep their order, an empty value, and "+" and "%21"
  // decoding.
  auto q = ParseQuery("status=registered&force=1&force=2&e=&x=a+b%21");
  ASSERT_OK(q);
  EXPECT_EQ(FirstValue(*q, "status"), "registered");
  EXPECT_EQ((*q)["force"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(FirstValue(*q, "e"), "");
  EXPECT_EQ(FirstValue(*q, "x"), "a b!");
  EXPECT_EQ(FirstValue(*q, "missing"), "");
  // Bad escapes and a semicolon must fail instead of being passed through.
  EXPECT_THAT(ParseQuery("a=%zz"), tmtest::ErrorTextIs("invalid URL escape \"%zz\""));
  EXPECT_THAT(ParseQuery("a=%4"), tmtest::ErrorTextIs("invalid URL escape \"%4\""));
  EXPECT_THAT(ParseQuery("a=1;b=2"), tmtest::ErrorHasText("semicolon"));
}

// The encoding as it was first written: the library's dump, then <, > and & escaped in a
// second pass. The one-pass writer must give the same bytes and the same errors.
core::Result<std::string> EncodeJSONByDump(const nlohmann::ordered_json& value) {
  std::string text;
  try {
    // dump throws on text that is not valid UTF-8, and that exception's message becomes the
    // expected error text.
    text = value.dump();
  } catch (const nlohmann::json::exception& ex) {
    return core::New(ex.what());
  }
  std::string out;
  // The byte-wise replacement is sound because '<', '>' and '&' can only appear inside strings or
  // keys in dumped JSON.
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

TEST(JsonServer, EncodesAsTheLibraryDumpDid) {
  using J = nlohmann::ordered_json;
  const auto parsed = [](const char* text) { return J::parse(text); };
  J object_with_bad_key = J::object();
  object_with_bad_key["ok"] = 1;
  object_with_bad_key["k\xff"] = 2;
  J binary = J::binary({1, 2, 255});
  J binary_with_subtype = J::binary({0}, 42);
  // Cases span null, booleans, nested containers, integer bounds, doubles including NaN and
  // infinity, control characters, well-formed multi-byte text, and strings that are cut short,
  // overlong, surrogate or past the last code point. The list also includes a bad key, binary
  // values and a discarded value.
  const std::vector<J> cases = {
      J(),
      J(true),
      J(false),
      J::object(),
      J::array(),
      parsed(R"({"b":1,"a":{"z":[],"y":{}},"c":[null,true,false,"x",[[]],{"k":{}}]})"),
      J(0),
      J(-1),
      J(std::numeric_limits<int64_t>::min()),
      J(std::numeric_limits<int64_t>::max()),
      J(std::numeric_limits<uint64_t>::max()),
      J(uint64_t{7}),
      J(1.5),
      J(0.1),
      J(3.0),
      J(-0.0),
      J(1e300),
      J(1e-7),
      J(123456789.123),
      J(std::numeric_limits<double>::quiet_NaN()),
      J(std::numeric_limits<double>::infinity()),
      J(""),
      J("q\"uote back\\slash /slash"),
      J(std::string("\b\f\n\r\t\x01\x1f\x7f nul\0!", 15)),
      J("\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91 \xef\xbf\xbf \xf4\x8f\xbf\xbf"),
      J("<script>a && b</script> >>"),
      parsed(R"({"<k&>":"<v&>","list":["a<b",">"]})"),
      J("\xff"),
      J("cut short \xe2\x82"),
      J("overlong \xc0\xaf"),
      J("overlong \xe0\x9f\xbf"),
      J("surrogate \xed\xa0\x80"),
      J("past the last \xf4\x90\x80\x80"),
      J::array({"fine", J::object({{"deep", J::array({"bad \x80 <"})}})}),
      object_with_bad_key,
      binary,
      binary_with_subtype,
      J(J::value_t::discarded),
  };
  for (const J& c : cases) {
    const auto want = EncodeJSONByDump(c);
    const auto got = EncodeJSON(c);
    // Labels the case by the expected text or error, since the values themselves may not print.
    SCOPED_TRACE(want.ok() ? *want : want.error().text());
    // Success and failure must agree before either the text or the error message is compared.
    ASSERT_EQ(got.ok(), want.ok());
    if (want.ok()) {
      EXPECT_EQ(*got, *want);
    } else {
      EXPECT_EQ(got.error().text(), want.error().text());
    }
  }
  EXPECT_THAT(EncodeJSON(parsed(R"({"a":"<&>","b":[1,-2,null]})")),
              tmtest::IsOkAndHolds(std::string(R"({"a":"\u003c\u0026\u003e","b":[1,-2,null]})")));
}

}  // namespace
}  // namespace json_server
