/*
 * Tests Base32 against the standard vectors and checks that NewUniqueID gives 16 characters. A
 * table of header cases then runs through the middleware, checking that the id seen in the
 * handler's header, in its context and on the answer all agree.
 */
#include "pkg/http/middlewares/mwreqid/mwreqid.h"

#include <gtest/gtest.h>

#include <regex>

#include "pkg/context/ctxreqid/ctxreqid.h"

namespace mwreqid {
namespace {

server::Request NewRequest(server::Headers headers = {}) {
  server::Request r;
  r.method = "GET";
  r.target = r.path = "/";
  r.headers = std::move(headers);
  r.ctx = core::Context::Background();
  return r;
}

TEST(RequestID, Base32FollowsTheStandardAlphabet) {
  // RFC 4648, section 10.
  const std::vector<std::pair<std::string, std::string>> cases = {{"", ""},
                                                                  {"f", "MY======"},
                                                                  {"fo", "MZXQ===="},
                                                                  {"foo", "MZXW6==="},
                                                                  {"foob", "MZXW6YQ="},
                                                                  {"fooba", "MZXW6YTB"},
                                                                  {"foobar", "MZXW6YTBOI======"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(Base32(in), want) << in;
  auto id = NewUniqueID(10);
  ASSERT_TRUE(id.ok());
  // Ten bytes are 80 bits, exactly sixteen five-bit characters, so no padding appears.
  EXPECT_TRUE(std::regex_match(*id, std::regex("[A-Z2-7]{16}"))) << *id;
  // This check is probabilistic, but with 80 random bits a collision is negligible.
  EXPECT_NE(*NewUniqueID(10), *id);
}

// The id is set on the request, the answer (a failure's too) and in the context.
TEST(RequestID, CarriesTheClientsIDOrANewOne) {
  struct Case {
    std::string name;
    std::string header;
    GenerateFunc generate;
    std::string want;  // "*": 16 Base32 characters
    bool throws = false;
  };
  const std::vector<Case> cases = {
      {"client's", "abc", nullptr, "abc"},
      {"client's at the length kept", std::string(128, 'r'), nullptr, std::string(128, 'r')},
      {"new", "", nullptr, "*"},
      // A caller's id that would make every record of its request long, or put control
      // characters or other bytes in them, is replaced.
      {"client's too long", std::string(129, 'r'), nullptr, "*"},
      {"client's as long as the header limit", std::string(64 * 1024, 'r'), nullptr, "*"},
      {"client's with a control character", "abc\x1b[31m", nullptr, "*"},
      {"client's with a space", "a b", nullptr, "*"},
      {"client's with bytes above ASCII", "caf\xc3\xa9", nullptr, "*"},
      {"client's unusable and the generator fails", std::string(200, 'r'),
       [](std::size_t) -> core::Result<std::string> { return core::New("no entropy"); }, ""},
      {"a failure's answer", "abc", nullptr, "abc", true},
      {"the generator fails", "",
       [](std::size_t) -> core::Result<std::string> { return core::New("no entropy"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty header text means no header at all, not an empty field.
    server::Request req = NewRequest(
        c.header.empty() ? server::Headers{} : server::Headers{{"X-Request-ID", c.header}});
    std::string in_header, in_context;
    // Length 0 selects the default of 10 bytes, hence the 16-character pattern.
    server::Handler h = NewMiddleware(0, c.generate)([&](server::Request& r) -> server::Response {
      in_header = r.headers.Get("X-Request-ID");
      in_context = ctxreqid::FromContext(r.ctx);
      // The throw comes after capturing, so the header and context are still checked for the
      // failure case.
      if (c.throws) throw std::runtime_error("boom");
      return server::Response::Text(200, "ok");
    });
    server::Response res = h(req);
    const std::string got = res.headers.Get("X-Request-ID");
    if (c.want == "*") {
      EXPECT_TRUE(std::regex_match(got, std::regex("[A-Z2-7]{16}"))) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    // With an empty want, all three are empty: no header reached the handler and the context holds
    // the empty id.
    EXPECT_EQ(in_header, got);
    EXPECT_EQ(in_context, got);
    if (c.throws) {
      EXPECT_EQ(res.status, 500);
    }
    if (c.want.empty()) {
      EXPECT_FALSE(res.headers.Has("X-Request-ID"));
    }
  }
}

}  // namespace
}  // namespace mwreqid
