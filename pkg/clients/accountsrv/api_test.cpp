/*
 * Tests the account server client against an in-process fake. The cases cover PlatformURL's
 * resolution, full and sparse tenant decoding, the allow_deleted query, percent-encoding of ids,
 * the bearer header and metric labels. They also check the error texts and body excerpts for
 * unexpected or undecodable answers. The fixture builds each API over a real clock, the metrics
 * middleware and an auth middleware with a fixed token.
 */
#include "pkg/clients/accountsrv/api.h"

#include <gtest/gtest.h>

#include "pkg/clients/accountsrv/internal/common/unexpected_status.h"
#include "pkg/clients/accountsrv/metrics.h"
#include "pkg/clocking/clock.h"
#include "pkg/core/detailed_error.h"
#include "pkg/http/httpc/mwauth/mwauth.h"
#include "pkg/json_converter/rfc3339.h"
#include "pkg/logcore/field.h"
#include "testing/cloudfake/account_server.h"
#include "testing/cloudfake/metric_labels.h"
#include "testing/error_matchers.h"

namespace accountsrv {
namespace {

using httpfake::Reply;

constexpr char kTenantID[] = "0b7c2a2e-4f51-4d8e-9a55-1d3c7d2b9e01";

// Every key of the record, with values that differ from the zero values.
constexpr char kFullTenant[] = R"({
  "id": "0b7c2a2e-4f51-4d8e-9a55-1d3c7d2b9e01",
  "version": 42,
  "name": "Acme partner",
  "kind": "partner",
  "customer_type": "enterprise",
  "parent_id": "6f1d3b6e-0a4c-4b9f-8f2e-2b7f5a9c0d11",
  "customer_id": "cust-7",
  "brand_uuid": "e3a4c5d6-1111-4222-8333-944455556666",
  "brand_enabled": true,
  "internal_tag": "tag-1",
  "language": "de",
  "owner_id": "aa4c5d6e-2222-4333-8444-a55566667777",
  "default_idp_id": "bb4c5d6e-3333-4444-8555-b66677778888",
  "update_lock": {"enabled": true, "owner_id": "cc4c5d6e-4444-4555-8666-c77788889999"},
  "enabled": true,
  "has_children": true,
  "ancestral_access": true,
  "created_at": "2026-01-02T03:04:05Z",
  "updated_at": "2026-01-02T05:04:05.25+02:00",
  "deleted_at": "2026-03-01T00:00:00Z",
  "external_operation_status": "syncing",
  "pricing_mode": "production",
  "unknown_key": {"ignored": [1, 2]}
})";

// Only some keys; the others, and those that are null, keep their zero values.
constexpr char kSparseTenant[] = R"({
  "id": "0b7c2a2e-4f51-4d8e-9a55-1d3c7d2b9e01",
  "kind": "customer",
  "parent_id": "6f1d3b6e-0a4c-4b9f-8f2e-2b7f5a9c0d11",
  "owner_id": null,
  "deleted_at": null
})";

// Both helpers dereference their parse results, so they are given only valid texts.
uuidx::UUID UUID(const char* text) { return *uuidx::UUID::Parse(text); }
TimePoint Time(const char* text) { return *json_converter::ParseRFC3339(text); }

// Each test gets a fresh fake server, fresh metrics and a background context.
class AccountServerTest : public ::testing::Test {
 protected:
  // An API over a client that sends the bearer token "tok".
  API NewTestAPI(const std::string& dc) {
    // Calls the request's function with a fixed secret, so every request carries "Bearer tok".
    token::Getter getter = [](const core::Context&, const logcore::Logger&, const token::Fn& fn) {
      return fn(core::Secret("tok"));
    };
    httpc::Client http =
        httpc::ClientBuilder(clocking::Real())
            .WithMiddlewares({endpointmetrics::NewMiddleware(metrics_), mwauth::New(getter)})
            .Build();
    // PlatformURL appends "/" to the path, so "<server>/dc" becomes "<server>/dc/api/2/".
    return NewAPI(http, PlatformURL(*urlx::ParseRequestURI(dc)));
  }

  httpfake::Server server_;
  // The fake serves tenants under "/dc/", matching the "/dc" datacenter path the tests pass.
  cloudfake::AccountServer accounts_{server_, "/dc/"};
  endpointmetrics::Metrics metrics_ = NewMetrics();
  core::Context ctx_ = core::Context::Background();
};

TEST(PlatformURLTest, ResolvesTheAPIRootUnderTheDatacenterPath) {
  struct Case {
    std::string dc, want;
  } cases[] = {
      {"https://cloud.example", "https://cloud.example/api/2/"},
      {"https://cloud.example/", "https://cloud.example/api/2/"},
      {"https://cloud.example/x", "https://cloud.example/x/api/2/"},
      {"https://cloud.example/x/", "https://cloud.example/x/api/2/"},
      {"https://cloud.example/x?q=1#f", "https://cloud.example/x/api/2/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlatformURL(*urlx::Parse(c.dc)).String(), c.want) << c.dc;
  }
}

TEST_F(AccountServerTest, ReadsEveryFieldOfATenant) {
  accounts_.PutTenant(kTenantID, kFullTenant);
  auto got = NewTestAPI(server_.Url() + "/dc").Tenants().Tenant(kTenantID).Get(ctx_, false);
  ASSERT_OK(got);
  const TenantData& t = got->data;
  EXPECT_EQ(t.id, UUID(kTenantID));
  EXPECT_EQ(t.version, 42);
  EXPECT_EQ(t.name, "Acme partner");
  EXPECT_EQ(t.kind, "partner");
  EXPECT_EQ(t.customer_type, "enterprise");
  EXPECT_EQ(t.parent_id, UUID("6f1d3b6e-0a4c-4b9f-8f2e-2b7f5a9c0d11"));
  EXPECT_EQ(t.customer_id, "cust-7");
  EXPECT_EQ(t.brand_uuid, UUID("e3a4c5d6-1111-4222-8333-944455556666"));
  EXPECT_TRUE(t.brand_enabled);
  EXPECT_EQ(t.internal_tag, "tag-1");
  EXPECT_EQ(t.language, "de");
  EXPECT_EQ(t.owner_id, UUID("aa4c5d6e-2222-4333-8444-a55566667777"));
  EXPECT_EQ(t.default_idp_id, UUID("bb4c5d6e-3333-4444-8555-b66677778888"));
  EXPECT_TRUE(t.update_lock.enabled);
  EXPECT_EQ(t.update_lock.owner_id, UUID("cc4c5d6e-4444-4555-8666-c77788889999"));
  EXPECT_TRUE(t.enabled);
  EXPECT_TRUE(t.has_children);
  EXPECT_TRUE(t.ancestral_access);
  EXPECT_EQ(t.created_at, Time("2026-01-02T03:04:05Z"));
  // The server sent this instant with a +02:00 offset and fractional seconds; it compares equal to
  // the same instant written in UTC.
  EXPECT_EQ(t.updated_at, Time("2026-01-02T03:04:05.25Z"));
  EXPECT_EQ(t.deleted_at, Time("2026-03-01T00:00:00Z"));
  EXPECT_EQ(t.external_operation_status, "syncing");
  EXPECT_EQ(t.pricing_mode, "production");
  // The returned link keeps the tenant's own URL.
  EXPECT_EQ(got->link.Endpoint().URL().String(), server_.Url() + "/dc/api/2/tenants/" + kTenantID);

  // The fake records each request; the last one is this GET.
  auto sent = server_.Requests().back();
  EXPECT_EQ(sent.method, "GET");
  // allow_deleted is false, so no query string is sent.
  EXPECT_EQ(sent.target, std::string("/dc/api/2/tenants/") + kTenantID);  // no query
  // The getter's token reaches the request as a bearer header.
  EXPECT_EQ(sent.headers.Get("Authorization"), "Bearer tok");
  bool labelled = false;
  for (const auto& series : cloudfake::RequestSeries(*metrics_.Collector())) {
    EXPECT_EQ(series.at("endpoint"), "tenants/*");
    EXPECT_EQ(series.at("module"), "account-server");
    labelled = true;
  }
  EXPECT_TRUE(labelled);
}

TEST_F(AccountServerTest, MissingKeysKeepTheirZeroValues) {
  accounts_.PutTenant(kTenantID, kSparseTenant);
  auto got = NewTestAPI(server_.Url() + "/dc").Tenants().Tenant(kTenantID).Get(ctx_, false);
  ASSERT_OK(got);
  const TenantData& t = got->data;
  EXPECT_EQ(t.kind, "customer");
  EXPECT_EQ(t.parent_id, UUID("6f1d3b6e-0a4c-4b9f-8f2e-2b7f5a9c0d11"));
  EXPECT_EQ(t.pricing_mode, "");
  // Absent keys decode to zero values: 0, the empty text and a nil UUID.
  EXPECT_EQ(t.version, 0);
  EXPECT_TRUE(t.brand_uuid.IsNil());
  // Keys sent as null leave these fields empty, just as missing keys do.
  EXPECT_FALSE(t.owner_id);
  EXPECT_FALSE(t.deleted_at);
  EXPECT_FALSE(t.update_lock.enabled);
  EXPECT_FALSE(t.update_lock.owner_id);
  EXPECT_EQ(t.created_at, TimePoint());
}

TEST_F(AccountServerTest, DeletedTenantsAreFoundOnlyWhenAllowed) {
  // The fake hides this tenant unless the request asks for deleted ones.
  accounts_.PutTenant(kTenantID, kSparseTenant, /*deleted=*/true);
  TenantLink link = NewTestAPI(server_.Url() + "/dc").Tenants().Tenant(kTenantID);

  auto hidden = link.Get(ctx_, false);
  ASSERT_FALSE(hidden.ok());
  auto* status = core::As<httperr::StatusError>(hidden.error());
  ASSERT_NE(status, nullptr) << hidden.error().text();
  // The hidden tenant answers 404, which Get turns into a StatusError that names the method and
  // the full URL.
  EXPECT_EQ(status->status(), 404);
  EXPECT_EQ(status->method(), "GET");
  EXPECT_EQ(status->url(), server_.Url() + "/dc/api/2/tenants/" + kTenantID);

  // With allow_deleted, the same GET carries the query parameter and succeeds.
  ASSERT_OK(link.Get(ctx_, true));
  EXPECT_EQ(server_.Requests().back().target,
            std::string("/dc/api/2/tenants/") + kTenantID + "?allow_deleted=true");
}

TEST_F(AccountServerTest, IdsStayOnePathSegment) {
  // The id contains '/', ".." and a space, none of which may split the path or climb it.
  accounts_.PutTenant("a/../b c", kSparseTenant);
  ASSERT_OK(NewTestAPI(server_.Url() + "/dc").Tenants().Tenant("a/../b c").Get(ctx_, false));
  // '/' and the space are percent-encoded, so ".." stays inside one segment and is not resolved
  // away.
  EXPECT_EQ(server_.Requests().back().target, "/dc/api/2/tenants/a%2F..%2Fb%20c");
}

TEST_F(AccountServerTest, UnexpectedAnswersNameTheRequestAndKeepTheBody) {
  const std::string url = server_.Url() + "/dc/api/2/tenants/" + kTenantID;
  // Ten bytes longer than the excerpt a StatusError keeps.
  const std::string big(httperr::kMaxBodyExcerpt + 10, 'x');
  // Each case pairs a reply with the error text Get must give; the detailed form is checked only
  // for status errors.
  struct Case {
    std::string name;
    Reply reply;
    std::string text;
    std::string detailed;  // empty: no detailed form
  } cases[] = {
      {"500 with a body", Reply::Status(500, "boom \"now\"\n"),
       "request GET " + url + " failed with unexpected status: 500",
       "request GET " + url + " failed with unexpected status: 500, body: \"boom \\\"now\\\"\\n\""},
      {"403 without a body", Reply::Status(403),
       "request GET " + url + " failed with unexpected status: 403",
       "request GET " + url + " failed with unexpected status: 403, body: \"\""},
      {"200 as plain text", Reply::Status(200, "{}").Header("Content-Type", "text/plain"),
       "unexpected content type \"text/plain\" in response with status 200 to GET " + url, ""},
      {"200 not JSON", Reply::Json(200, "{nope"), "failed to decode response body", ""},
      {"200 with a number for a name", Reply::Json(200, R"({"name": 7})"),
       "failed to decode response body: name: expected a string, got number", ""},
      {"200 with a bad UUID", Reply::Json(200, R"({"parent_id": "nope"})"),
       "failed to decode response body: parent_id: expected a UUID, got a text of another form",
       ""},
      {"200 with a cut version", Reply::Json(200, R"({"version": 3.5})"),
       "failed to decode response body: version: expected a 64-bit integer, got 3.5", ""},
      {"200 with a lock of another type", Reply::Json(200, R"({"update_lock": {"enabled": 1}})"),
       "failed to decode response body: update_lock.enabled: expected a boolean, got number", ""},
      {"200 with a bad time", Reply::Json(200, R"({"created_at": "yesterday"})"),
       "failed to decode response body: created_at: parsing time \"yesterday\" as RFC 3339", ""},
  };
  TenantLink link = NewTestAPI(server_.Url() + "/dc").Tenants().Tenant(kTenantID);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Queues the reply the fake sends for the next request.
    accounts_.Gate().Queue({c.reply});
    auto got = link.Get(ctx_, false);
    ASSERT_THAT(got, tmtest::ErrorHasText(c.text));
    if (!c.detailed.empty()) {
      // For status errors the plain text omits the body, while the verbose form appends it quoted,
      // with its quotes and newline escaped.
      EXPECT_EQ(got.error().text(), c.text);
      EXPECT_EQ(logcore::VerboseText(got.error()), c.detailed);
    }
  }

  // An over-long body is kept only up to kMaxBodyExcerpt bytes.
  accounts_.Gate().Queue({Reply::Status(502, big)});
  auto got = link.Get(ctx_, false);
  ASSERT_FALSE(got.ok());
  auto* status = core::As<httperr::StatusError>(got.error());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->body(), big.substr(0, httperr::kMaxBodyExcerpt));
}

}  // namespace
}  // namespace accountsrv
