/*
 * Tests the authorization middleware both through a real client against a fake server and directly
 * against stub Senders. It covers the retry after a 401 with a reissued token and the unchanged
 * X-Request-ID, with its log messages and fields. It also checks that the outermost impersonation
 * getter wins, that a streaming body without a copy is refused before anything is sent, and that
 * transport failures or a lost body copy stop the tries early.
 */
#include "pkg/http/httpc/mwauth/mwauth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "pkg/clocking/clock.h"
#include "pkg/http/httpc/client.h"
#include "pkg/logcore/context.h"
#include "pkg/token/caching.h"
#include "testing/error_matchers.h"
#include "testing/httpfake/fake_server.h"
#include "testing/log_capture.h"

namespace mwauth {
namespace {

using httpfake::Reply;

// A cached getter over an issuer of "<prefix>1", "<prefix>2", ...
struct Issuer {
  // The getter caches, so `issued` increases only when a token is first fetched or after one was
  // dropped.
  explicit Issuer(std::string p) : prefix(std::move(p)) {}
  std::string prefix;
  std::atomic<int> issued{0};
  token::Getter getter =
      token::WithCaching([this](const core::Context&, const logcore::Logger&, const token::Fn& fn) {
        return fn(core::Secret(prefix + std::to_string(++issued)));
      });
};

class MwauthTest : public ::testing::Test {
 protected:
  // The client is built on each call because each case replaces root_, and the middleware must
  // capture the current getter.
  core::Result<httpc::ResponsePtr> Get(const core::Context& ctx, const std::string& id = "") {
    httpc::Client client =
        httpc::ClientBuilder(clocking::Real()).WithMiddlewares({New(root_->getter)}).Build();
    httpc::Request req = httpc::NewRequest(ctx, "GET", server_.Url() + "/x");
    if (!id.empty()) req.header.Set("X-Request-ID", id);
    return client.Do(req);
  }
  // Lists the Authorization header of each GET /x the server received, in order.
  std::vector<std::string> Tokens() {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests("GET", "/x")) {
      out.push_back(r.headers.Get("Authorization"));
    }
    return out;
  }

  httpfake::Server server_;
  std::unique_ptr<Issuer> root_ = std::make_unique<Issuer>("root-");
  tmtest::LogCapture logs_;
  core::Context ctx_ = logcore::WithLogger(core::Context::Background(), logs_.logger());
};

TEST_F(MwauthTest, RefusedTokenIsDroppedAndTheRequestSentOnceMore) {
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    int want_status;
    std::vector<std::string> want_tokens;
    std::vector<std::string> want_logs;
  } cases[] = {
      {"401 then 200",
       {Reply::Status(401, "no"), Reply::Status(200, "ok")},
       200,
       {"Bearer root-1", "Bearer root-2"},
       {"token is not accepted, it will be reissued and the request will be retried"}},
      {"401 twice",
       {Reply::Status(401), Reply::Status(401)},
       401,
       {"Bearer root-1", "Bearer root-2"},
       {"token is not accepted, it will be reissued and the request will be retried",
        "token is not accepted"}},
      {"500 is not retried here", {Reply::Status(500)}, 500, {"Bearer root-1"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    logs_.Clear();
    // A fresh Issuer restarts the token numbering at root-1 for every case.
    root_ = std::make_unique<Issuer>("root-");
    server_.On("GET", "/x", c.replies);
    auto resp = Get(ctx_, "REQ");
    ASSERT_OK(resp);
    EXPECT_EQ((*resp)->status, c.want_status);
    (void)(*resp)->body->Close();
    EXPECT_EQ(Tokens(), c.want_tokens);
    for (const auto& r : server_.Requests("GET", "/x")) {
      // The default chain_request_id leaves the id as it was.
      EXPECT_EQ(r.headers.Get("X-Request-ID"), "REQ") << "the id stays the same on every try";
    }
    std::vector<std::string> msgs = logs_.Messages();
    EXPECT_EQ(msgs, c.want_logs);
    if (c.want_logs.size() == 2) {
      auto second = logs_.Records()[1];
      // The second message comes from the second try (index 1), whose logger carries attempt =
      // index + 1 = 2.
      EXPECT_EQ(tmtest::LogCapture::FieldJSON(second, "attempt"), "2");
      EXPECT_EQ(tmtest::LogCapture::FieldJSON(second, "token")->rfind("\"sha256:", 0), 0u)
          << "an opaque token is logged as a fingerprint";
    }
  }
}

TEST_F(MwauthTest, ImpersonationUsesTheOutermostCarriedGetter) {
  server_.On("GET", "/x", Reply::Status(200));
  Issuer tenant("tenant-"), other("other-");
  token::ImpersonateFunc as_tenant = NewImpersonator(tenant.getter);
  token::ImpersonateFunc as_other = NewImpersonator(other.getter);
  core::Error err = as_tenant(ctx_, [&](const core::Context& c) {
    EXPECT_OK(Get(c));
    return as_other(c, [&](const core::Context& inner) {
      EXPECT_OK(Get(inner));
      return core::Error();
    });
  });
  ASSERT_OK(err);
  ASSERT_OK(Get(ctx_));
  // The inner as_other call keeps the tenant getter, whose cached token is reused. The request
  // outside any impersonation uses root's getter.
  EXPECT_EQ(Tokens(),
            (std::vector<std::string>{"Bearer tenant-1", "Bearer tenant-1", "Bearer root-1"}));
  EXPECT_EQ(other.issued, 0);
}

TEST_F(MwauthTest, BodyWithoutACopyIsRefusedBeforeSending) {
  server_.On("POST", "/x", Reply::Status(200));
  httpc::Client client =
      httpc::ClientBuilder(clocking::Real()).WithMiddlewares({New(root_->getter)}).Build();
  httpc::Request req = httpc::NewStreamingRequest(ctx_, "POST", server_.Url() + "/x",
                                                  httpc::MakeBytesBody("abc"), 3);
  auto resp = client.Do(req);
  // The default NoBodyHook refuses a streaming body, and the same error text comes back. No token
  // is fetched because the hook runs first.
  ASSERT_THAT(resp, tmtest::ErrorTextIs(reqrepeat::NoBodyHook(req).error().text()));
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(root_->issued, 0);
}

// The two ways a try ends the repetition early: a failure to send is not repeated (the
// retrying layer above decides about transport failures), and a 401 whose request body cannot
// be had again is answered as it came, without a second try.
TEST_F(MwauthTest, TransportFailuresAndBodiesWithoutACopyEndTheTries) {
  int sends = 0;
  httpc::Sender failing = [&](const httpc::Request&) -> core::Result<httpc::ResponsePtr> {
    ++sends;
    return core::New("connection reset by peer");
  };
  auto failed = New(root_->getter)(failing)(httpc::NewRequest(ctx_, "GET", "http://h/x"));
  EXPECT_THAT(failed, tmtest::ErrorHasText("connection reset by peer"));
  // One send and one token: the failure stops the tries at once.
  EXPECT_EQ(sends, 1);
  EXPECT_EQ(root_->issued, 1);

  sends = 0;
  httpc::Sender refusing = [&](const httpc::Request&) -> core::Result<httpc::ResponsePtr> {
    ++sends;
    auto resp = std::make_shared<httpc::Response>();
    resp->status = 401;
    resp->body = httpc::MakeBytesBody("no");
    return resp;
  };
  Options opts;
  // The body copy always fails and there is no close function, so a second try cannot be prepared.
  opts.request_body_hook = [](const httpc::Request& req) -> core::Result<reqrepeat::Hooked> {
    return reqrepeat::Hooked{
        req, [] { return core::Result<httpc::BodyPtr>(core::New("body gone")); }, nullptr};
  };
  httpc::Request post =
      httpc::NewStreamingRequest(ctx_, "POST", "http://h/x", httpc::MakeBytesBody("abc"), 3);
  auto answered = New(root_->getter, opts)(refusing)(post);
  ASSERT_OK(answered);
  EXPECT_EQ((*answered)->status, 401);
  // The first try's 401 is returned after the failed body copy stops the tries, so only one send
  // happened.
  EXPECT_EQ(sends, 1);
  EXPECT_TRUE(logs_.Has("",
                        "stop retrying the request due to the inability to obtain a copy "
                        "of the request body"));
}

}  // namespace
}  // namespace mwauth
