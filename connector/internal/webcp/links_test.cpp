/*
 * Tests the link tree and its operations in three ways. Address tests build links without a server
 * and compare their URLs. Record tests encode and decode the request and answer records directly.
 * OperationsTest runs real calls against a panel fake through a client that has the same session
 * middleware as the daemon. The fixture's Serve registers a canned answer for a method and path,
 * and Last reads back what the client sent. Each operation test therefore serves first, calls the
 * link, then checks both the result and the recorded request. Table rows carry names so that a
 * failure shows which case broke.
 */
#include "connector/internal/webcp/links.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "connector/internal/httpcx/client_builder.h"
#include "connector/internal/webcp/auth.h"
#include "connector/internal/webcp/record_fields.h"
#include "connector/internal/webcp/token_getter.h"
#include "connector/internal/webcp/unexpected_status.h"
#include "pkg/clocking/fake_clock.h"
#include "pkg/json_converter/parse.h"
#include "testing/clusterfake/panel_fake.h"
#include "testing/error_matchers.h"

namespace webcp {
namespace {

using httpfake::Reply;

// Parses `panel` and builds an API with a default client; a URL that fails to parse throws. APIs
// made here are only used to read addresses.
API ApiAt(const std::string& panel) {
  auto u = urlx::Parse(panel);
  if (!u.ok()) throw std::logic_error(u.error().text());
  return NewAPI(*u, httpc::Client());
}

// One table pins every link's URL and which links end in '/'. Collections and compute items do;
// domain, IDP, project, S3 and storage policy items do not. ClusterAPILink lands at api/v2/7/
// because it is joined below the root.
TEST(LinksTest, EveryLinkHasItsAddressAndTrailingSlash) {
  const API api = ApiAt("https://panel.local:8443/");
  const std::string r = "https://panel.local:8443/api/v2";
  const auto s3 = api.Domains().Domain("d1").Project("p1").S3();
  struct Case {
    std::string link;
    urlx::URL got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"API", api.URL(), r},
      {"DomainListLink", api.Domains().URL(), r + "/domains/"},
      {"DomainLink", api.Domains().Domain("d1").URL(), r + "/domains/d1"},
      {"IDPListLink", api.Domains().Domain("d1").IDPs().URL(), r + "/domains/d1/idp/"},
      {"IDPLink", api.Domains().Domain("d1").IDPs().IDP("i1").URL(), r + "/domains/d1/idp/i1"},
      {"ProjectLink", api.Domains().Domain("d1").Project("p1").URL(),
       r + "/domains/d1/projects/p1"},
      {"S3Link", s3.URL(), r + "/domains/d1/projects/p1/s3"},
      {"S3QuotasLink", s3.Quotas().URL(), r + "/domains/d1/projects/p1/s3/quotas"},
      {"S3UsageLink", s3.Usage().URL(), r + "/domains/d1/projects/p1/s3/usage"},
      {"StoragePolicyListLink", api.StoragePolicies().URL(), r + "/storage_policies/"},
      {"StoragePolicyLink", api.StoragePolicies().StoragePolicy("sp1").URL(),
       r + "/storage_policies/sp1"},
      {"ComputeLink", api.Compute().URL(), r + "/compute/"},
      {"ClusterLink", api.Compute().Cluster().URL(), r + "/compute/cluster/"},
      {"DomainQuotas", api.Compute().DomainQuotas().URL(), r + "/compute/domain-quotas/"},
      {"DomainQuotaLink", api.Compute().DomainQuotas().Domain("d1").URL(),
       r + "/compute/domain-quotas/d1/"},
      {"Quotas", api.Compute().Quotas().URL(), r + "/compute/quotas/"},
      {"ProjectQuotaLink", api.Compute().Quotas().Project("p1").URL(), r + "/compute/quotas/p1/"},
      {"ClustersLink", api.Clusters().URL(), r + "/clusters/"},
      {"ClusterAPILink", api.Clusters().Cluster(7).URL(), r + "/7/"},
      {"S3StatusLink", api.Clusters().Cluster(7).S3Status().URL(), r + "/7/s3/"},
      {"S3ServiceDomainLink", api.S3ServiceDomain("d1").URL(), r + "/s3service/domain/d1/"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got.String(), c.want) << c.link;
}

// With or without a trailing '/', and with repeated slashes, a panel URL gives the same cleaned
// root with no trailing slash.
TEST(LinksTest, RootIsApiV2BelowThePanelPath) {
  struct Case {
    std::string panel, want;
  };
  const std::vector<Case> cases = {
      {"https://h", "https://h/api/v2"},
      {"https://h/", "https://h/api/v2"},
      {"https://h/prefix/", "https://h/prefix/api/v2"},
      {"https://h//a//b//", "https://h/a/b/api/v2"},
  };
  for (const Case& c : cases) EXPECT_EQ(ApiAt(c.panel).URL().String(), c.want) << c.panel;
  // An id is one segment whatever it holds.
  EXPECT_EQ(ApiAt("https://h/").Domains().Domain("a/b").URL().String(),
            "https://h/api/v2/domains/a%2Fb");
}

// Encodes through ordered_json, as the production Encode does, so the comparisons check key order
// as well as content.
std::string Dump(const auto& v) {
  nlohmann::ordered_json j = v;
  return j.dump();
}

// The expected strings are exact dumps. Unset IDP fields are left out, so secret_only holds just
// client_id and a plain-text client_secret. The absent storage_policies map in QuotaShortArgs
// encodes as null, while NewQuotaArgs gives {}. send_empty_mapping makes an empty mapping list
// appear.
TEST(RecordsTest, WrittenRecordsEncodeExactly) {
  kpx_client::KPXIDPRequest secret_only;
  secret_only.params.client_id = "c1";
  secret_only.params.client_secret = core::Secret("s3cr3t");
  kpx_client::KPXIDPRequest no_rules;
  no_rules.send_empty_mapping = true;
  kpx_client::KPXIDPMappingRule rule;
  rule.local.push_back({kpx_client::KPXIDPUser{"u", "", "ephemeral", {"d1"}}, std::nullopt});
  rule.remote.push_back({"email", {}, false});
  StoragePolicyArgs sp;
  sp.name = "gold";
  sp.tier = 1;
  // The third value is 0, and it does not appear in the expected JSON; only type and m are
  // written.
  sp.redundancy = {"replicas", 3, 0};
  sp.failure_domain = "host";
  struct Case {
    std::string name, got, want;
  };
  const std::vector<Case> cases = {
      {"NewQuotaArgs", Dump(NewQuotaArgs(NewResourceUnlimitedQuotas())),
       R"({"compute":{"cores":{"limit":-1},"ram":{"limit":-1}},"network":{"floatingIp":{"limit":-1},"ipsec_site_connection":{"limit":-1}},"lbaas":{"load_balancer":{"limit":-1}},"k8saas":{"cluster":{"limit":-1}},"storage":{"volumes_backups":{"limit":0},"storage_policies":{}},"placement":{}})"},
      {"absent maps are null", Dump(QuotaShortArgs{}),
       R"({"storage":{"volumes_backups":{"limit":0},"storage_policies":null}})"},
      {"S3 quota as text", Dump(S3QuotasPostArgs{"100"}), R"({"quota_gigabytes":"100"})"},
      {"IDP args send only what is set", Dump(secret_only),
       R"({"client_id":"c1","client_secret":"s3cr3t"})"},
      {"mapping rule", Dump(rule),
       R"({"local":[{"user":{"name":"u","email":"","type":"ephemeral","domain":{"id":"d1"}}}],"remote":[{"type":"email"}]})"},
      {"IDP args that remove every rule", Dump(no_rules), R"({"mapping":[]})"},
      {"empty rule", Dump(kpx_client::KPXIDPMappingRule{}), R"({"local":[],"remote":[]})"},
      {"storage policy", Dump(sp),
       R"({"name":"gold","tier":1,"redundancy":{"type":"replicas","m":3},"qos":{},"failure_domain":"host"})"},
      {"S3 service", Dump(S3ServiceDomainArgs{true}), R"({"enabled":true})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// size accepts exactly the int64 range: INT64_MAX and INT64_MIN pass, and one beyond either fails.
// Any fraction, exponent or decimal point fails, even 2.0, and so does text. Null and a missing
// key both give 0.
TEST(RecordsTest, IntegersAreTakenOnlyWhenTheyFitExactly) {
  struct Case {
    std::string name, json;
    std::optional<int64_t> want;  // nothing: the decoding fails
  };
  const std::vector<Case> cases = {
      {"plain", R"({"size":42})", 42},
      {"negative", R"({"size":-1})", -1},
      {"largest", R"({"size":9223372036854775807})", INT64_MAX},
      {"smallest", R"({"size":-9223372036854775808})", INT64_MIN},
      {"null", R"({"size":null})", 0},
      {"missing", R"({})", 0},
      {"one above the largest", R"({"size":9223372036854775808})", std::nullopt},
      {"all 64 bits set", R"({"size":18446744073709551615})", std::nullopt},
      {"fraction", R"({"size":3.5})", std::nullopt},
      {"exponent", R"({"size":1e30})", std::nullopt},
      {"whole number written with a point", R"({"size":2.0})", std::nullopt},
      {"text", R"({"size":"7"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = json_converter::Parse(c.json);
    ASSERT_OK(j);
    auto got = jsonrec::Decode<S3QuotasData>(*j);
    if (c.want) {
      ASSERT_OK(got);
      EXPECT_EQ(got->size, *c.want);
    } else {
      // Every failure names the field ("size: "), so a bad value can be traced to its key.
      EXPECT_THAT(got, tmtest::ErrorHasText("size: "));
    }
  }
}

// The API against a panel fake, with the session of the daemon's panel client.
class OperationsTest : public ::testing::Test {
 protected:
  // The token getter gets its own client without the auth middleware, so its login calls do not
  // pass through the session they create. api_'s client takes the same builder plus auth
  // middleware fed by that getter, and both share the fake clock.
  OperationsTest() {
    auto url = urlx::Parse(panel_.Url());
    if (!url.ok()) throw std::logic_error(url.error().text());
    httpcx::ClientBuilder b(&clock_);
    token::Getter sessions = NewTokenGetter(b.WithNoRepeat().Build(), *url, "panel-admin",
                                            core::Secret("panel-password"), &clock_);
    api_ = NewAPI(*url, b.WithNoRepeat().WithAuthMiddleware(NewAuth(sessions)).Build());
  }

  // Serves `method` `path` with a JSON answer (or a raw one with `content_type`).
  void Serve(const std::string& method, const std::string& path, int status, std::string body,
             std::string content_type = "application/json") {
    // The lambda copies status, body and content_type because the route runs after Serve returns.
    // The table tests serve the same method and path again between rows and expect the latest
    // answer to be used.
    panel_.Route(method, path, [=](server::Request&) {
      server::Response r;
      r.status = status;
      // An empty content_type sends no Content-Type header at all, which the content-type test
      // expects to be accepted.
      if (!content_type.empty()) r.headers.Set("Content-Type", content_type);
      r.body = body;
      return r;
    });
  }

  // Returns the most recent matching request and throws when there is none, so a test fails loudly
  // instead of checking an empty request.
  httpfake::Recorded Last(const std::string& method, const std::string& path) {
    auto reqs = server_.Requests(method, path);
    if (reqs.empty()) throw std::logic_error("no " + method + " " + path);
    return reqs.back();
  }

  // Members are built in declaration order: server_ is declared before panel_, which is built from
  // it, and api_ is only assigned in the constructor body once both exist.
  clocking::FakeClock clock_;
  httpfake::Server server_;
  clusterfake::Panel panel_{server_};
  core::Context ctx_ = core::Context::Background();
  API api_;
};

// The GET answer holds an extra key that decoding ignores, plus a nested mapping. The PATCH is
// served only at the slashed path, so the test passes only if Put adds the slash, while the
// result's link stays without it.
TEST_F(OperationsTest, IdentityProviderGetAndPatchWithTheSlash) {
  Serve(
      "GET", "/api/v2/domains/d1/idp/i1", 200,
      R"({"id":"i1","name":"corp","enabled":true,"request_timeout":30,"extra":1,)"
      R"("mapping":[{"local":[{"group":{"name":"g","domain":{"id":"d1"}}}],"remote":[{"type":"t","any_one_of":["a"]}]}]})");
  Serve("PATCH", "/api/v2/domains/d1/idp/i1/", 200, R"({"id":"i1","scope":"openid"})");
  const IDPLink link = api_.Domains().Domain("d1").IDPs().IDP("i1");
  auto got = link.Get(ctx_);
  ASSERT_OK(got);
  EXPECT_EQ(got->data.name, "corp");
  EXPECT_TRUE(got->data.enabled);
  EXPECT_EQ(got->data.request_timeout, 30);
  ASSERT_EQ(got->data.mapping.size(), 1u);
  ASSERT_EQ(got->data.mapping[0].local.size(), 1u);
  EXPECT_EQ(got->data.mapping[0].local[0].group->domain.id, "d1");
  EXPECT_THAT(got->data.mapping[0].remote[0].any_one_of, ::testing::ElementsAre("a"));
  EXPECT_EQ(got->link.URL(), link.URL());

  kpx_client::KPXIDPRequest args;
  args.params.scope = "openid";
  auto put = link.Put(ctx_, args);
  ASSERT_OK(put);
  EXPECT_EQ(put->data.scope, "openid");
  EXPECT_EQ(put->link.URL(), link.URL());
  const auto sent = Last("PATCH", "/api/v2/domains/d1/idp/i1/");
  // Only the scope that was set is sent, with the JSON content type.
  EXPECT_EQ(sent.body, R"({"scope":"openid"})");
  EXPECT_EQ(sent.headers.Get("Content-Type"), "application/json");
}

// Each row serves the same path again with its own method and status. A 404 on GET or on POST
// yields an empty optional without error, and 200 or 201 yields the decoded data.
TEST_F(OperationsTest, S3OfAProject) {
  const S3Link s3 = api_.Domains().Domain("d1").Project("p1").S3();
  const std::string path = "/api/v2/domains/d1/projects/p1/s3";
  struct Case {
    std::string name;
    std::function<core::Result<std::optional<S3>>()> call;
    std::string method;
    int status;
    bool want_some;
  };
  const std::vector<Case> cases = {
      {"get", [&] { return s3.Get(ctx_); }, "GET", 200, true},
      {"get 404", [&] { return s3.Get(ctx_); }, "GET", 404, false},
      {"post 201", [&] { return s3.Post(ctx_); }, "POST", 201, true},
      {"post 200", [&] { return s3.Post(ctx_); }, "POST", 200, true},
      {"post 404", [&] { return s3.Post(ctx_); }, "POST", 404, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.method, path, c.status, R"({"project_id":"p1","enabled":true})");
    auto got = c.call();
    ASSERT_OK(got);
    ASSERT_EQ(got->has_value(), c.want_some);
    if (c.want_some) {
      EXPECT_EQ((*got)->data.project_id, "p1");
      EXPECT_TRUE((*got)->data.enabled);
    }
  }
  // The enabling post sends no body.
  EXPECT_EQ(Last("POST", path).body, "");

  // DELETE does not turn a 404 into an empty result. The error is a not-found one, and its text
  // names the method, the full URL and the status.
  Serve("DELETE", path, 404, "gone");
  core::Error err = s3.Delete(ctx_);
  EXPECT_TRUE(httperr::IsNotFound(err));
  EXPECT_THAT(err, tmtest::ErrorHasText("webcp: request DELETE " + server_.Url() + path +
                                        " failed with status 404"));
}

// The quota answer must be a JSON string. A quoted text passes, and an object fails to decode even
// with 200. For the project quota, an empty string is still a string and passes.
TEST_F(OperationsTest, QuotaPostsAcceptOnlyAJsonString) {
  const DomainQuotaLink link = api_.Compute().DomainQuotas().Domain("d1");
  const std::string path = "/api/v2/compute/domain-quotas/d1/";
  Serve("POST", path, 201, R"("quotas updated")");
  ASSERT_OK(link.Post(ctx_, NewQuotaArgs(NewResourceUnlimitedQuotas())));
  EXPECT_EQ(Last("POST", path).body, Dump(NewQuotaArgs(NewResourceUnlimitedQuotas())));

  Serve("POST", path, 200, R"({"ok":true})");
  EXPECT_THAT(link.Post(ctx_, NewQuotaArgs(NewResourceUnlimitedQuotas())),
              tmtest::ErrorHasText("failed to decode response body"));

  Serve("POST", "/api/v2/compute/quotas/p1/", 200, R"("")");
  EXPECT_OK(api_.Compute().Quotas().Project("p1").Post(ctx_, QuotaShortArgs{}));
}

// Only application/json passes, either bare or with a lowercase charset=utf-8, as does a missing
// header. Uppercase UTF-8 and text/html fail with an unexpected content type error even though the
// body is valid.
TEST_F(OperationsTest, ContentTypeIsCheckedBeforeDecoding) {
  const std::string path = "/api/v2/compute/cluster/";
  struct Case {
    std::string content_type;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"", true},
      {"application/json; charset=UTF-8", false},
      {"text/html", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    Serve("GET", path, 200, R"({"status":"active"})", c.content_type);
    auto got = api_.Compute().Cluster().Get(ctx_);
    if (c.ok) {
      ASSERT_OK(got);
      EXPECT_EQ(got->data.status, "active");
    } else {
      EXPECT_THAT(got, tmtest::ErrorHasText("unexpected content type"));
    }
  }
}

// Each list item carries a link built from its own id: sp2 gets storage_policies/sp2, and cluster
// 7 leads to api/v2/7/s3/, which is served so the chained call succeeds. An answer without "data"
// gives an empty list, not an error.
TEST_F(OperationsTest, ListsGiveOneItemPerEntryWithItsOwnLink) {
  Serve("GET", "/api/v2/storage_policies/", 200,
        R"({"data":[{"id":"sp1","name":"gold","redundancy":{"type":"replicas","m":3},)"
        R"("qos":{"write_bytes_sec_per_gb_min":5},"params":{"k":"v"}},{"id":"sp2"}]})");
  auto policies = api_.StoragePolicies().Get(ctx_);
  ASSERT_OK(policies);
  ASSERT_EQ(policies->items.size(), 2u);
  EXPECT_EQ(policies->items[0].data.qos.write_bytes_sec_per_gb_min, 5);
  EXPECT_EQ(policies->items[0].data.params.at("k"), "v");
  EXPECT_EQ(policies->items[1].link.URL().path, "/api/v2/storage_policies/sp2");

  Serve("GET", "/api/v2/clusters/", 200, R"({"data":[{"id":7,"name":"c7"}]})");
  Serve("GET", "/api/v2/7/s3/", 200, R"({"enabled":true})");
  auto clusters = api_.Clusters().Get(ctx_);
  ASSERT_OK(clusters);
  ASSERT_EQ(clusters->items.size(), 1u);
  auto status = clusters->items[0].link.S3Status().Get(ctx_);
  ASSERT_OK(status);
  EXPECT_TRUE(status->enabled);

  Serve("GET", "/api/v2/clusters/", 200, R"({})");
  clusters = api_.Clusters().Get(ctx_);
  ASSERT_OK(clusters);
  EXPECT_TRUE(clusters->items.empty());
}

// Answers are decoded with the read keys (floating_ips here, where the written args use
// floatingIp), keeping limit and used for each resource and for each named storage policy.
TEST_F(OperationsTest, DomainQuotaReadsTheReadKeys) {
  Serve("GET", "/api/v2/compute/domain-quotas/d1/", 200,
        R"({"compute":{"cores":{"limit":10,"used":2}},"network":{"floating_ips":{"limit":-1}},)"
        R"("storage":{"storage_policies":{"gold":{"limit":100,"used":5}}}})");
  auto q = api_.Compute().DomainQuotas().Domain("d1").Get(ctx_);
  ASSERT_OK(q);
  EXPECT_EQ(q->data.compute.cores.limit, 10);
  EXPECT_EQ(q->data.compute.cores.used, 2);
  EXPECT_EQ(q->data.network.floating_ips.limit, -1);
  EXPECT_EQ(q->data.storage.storage_policies.at("gold").used, 5);

  // A limit that does not fit is an error, not a wrapped -1 that would read as unlimited.
  Serve("GET", "/api/v2/compute/domain-quotas/d1/", 200,
        R"({"compute":{"cores":{"limit":18446744073709551615}}})");
  EXPECT_THAT(api_.Compute().DomainQuotas().Domain("d1").Get(ctx_),
              tmtest::ErrorHasText("failed to decode response body"));
}

}  // namespace
}  // namespace webcp
