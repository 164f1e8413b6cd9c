/*
 * Tests ListAll against fake identity, networking and image services. PagingTest serves a project
 * list three items per page through the fake identity service and can make the second page fail
 * once. The tests check that every item comes back in server order with the filters on every page,
 * and that after a failed page the retried attempt starts again from page one. They also check
 * that the collection-links and next-key styles are followed, and that a secret carried in a next
 * link is masked in errors and logs.
 */
#include "connector/internal/openstack/sdi/paging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>

#include "connector/internal/openstack/sdi/status_error.h"
#include "testing/clock_driver.h"
#include "testing/clusterfake/sdi_env.h"
#include "testing/error_matchers.h"

namespace sdi {
namespace {

using std::chrono::seconds;

class PagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.keystone.SetTokenLife(seconds(599));
    // Three items per page: 7 items take pages 1, 2 and 3.
    env.keystone.SetPageSize(3);
    env.keystone.Route("GET", "/v3/projects", [this](server::Request& r) {
      // The flag is cleared on the first failure, so only the first request for page 2 answers 500
      // and the repeated attempt is served normally.
      if (fail_page_2 && r.query.find("page=2") != std::string::npos) {
        fail_page_2 = false;
        return clusterfake::Keystone::Json(500, nlohmann::json::object());
      }
      return env.keystone.Page(r, "projects", items);
    });
  }

  // ListAll runs inside one operation of the identity holder, so when a page fails the holder
  // repeats the whole list as a new attempt.
  core::Result<nlohmann::json> List(const IdentityService& keystone, urlx::Values query = {}) {
    nlohmann::json out;
    core::Error err = keystone.holder().Do(env.ctx, "projects.list", [&](const ServiceClient& sc) {
      Call call = Call::Get({"projects"}, {});
      call.query = query;
      auto all = ListAll(sc, call, {"projects", PageStyle::kLinksNext, ""});
      if (!all.ok()) return all.error();
      out = std::move(*all);
      return core::Error();
    });
    if (err) return err;
    return out;
  }

  // Items(2) is [{"id":"p1"},{"id":"p2"}], the order the fake pages them in.
  static nlohmann::json Items(int n) {
    nlohmann::json a = nlohmann::json::array();
    for (int i = 1; i <= n; ++i) a.push_back({{"id", "p" + std::to_string(i)}});
    return a;
  }

  tmtest::SdiEnv env;
  nlohmann::json items;
  std::atomic<bool> fail_page_2{false};
};

TEST_F(PagingTest, EveryPageIsReadInServerOrder) {
  auto c = env.Login();
  ASSERT_OK(c);
  for (int n : {0, 1, 3, 7, 9}) {
    SCOPED_TRACE(n);
    env.server.ClearRequests();
    items = Items(n);
    urlx::Values q;
    q.Set("domain_id", "d1");
    auto got = List(c->IdentityService("", {}), q);
    ASSERT_OK(got);
    EXPECT_EQ(*got, items);
    auto reqs = env.server.Requests("GET", "/v3/projects");
    // (n + 2) / 3 rounds the page count up: 7 items give 3 requests and 9 give 3. Zero items still
    // take the one request that returns none, hence n <= 3 gives 1.
    EXPECT_EQ(reqs.size(), n <= 3 ? 1u : static_cast<size_t>((n + 2) / 3));
    // The filter of the first call has to reach every page, not only the first.
    for (const auto& r : reqs) EXPECT_NE(r.query.find("domain_id=d1"), std::string::npos);
  }
}

TEST_F(PagingTest, AFailedPageRepeatsTheWholeList) {
  // Without retry options the 500 on page 2 would end the operation instead of repeating it.
  auto c = env.Login({WithRetryOptions(tmtest::SdiEnv::ConnectorRetries())});
  ASSERT_OK(c);
  items = Items(7);
  fail_page_2 = true;
  core::Result<nlohmann::json> got = core::New("not run");
  // The retry's back-off is measured on env.clock, which this helper advances in one-second steps
  // until the list call returns.
  tmtest::AdvanceUntilDone(
      env.clock, [&] { got = List(c->IdentityService("", {})); }, seconds(1));
  ASSERT_OK(got);
  EXPECT_EQ(*got, items);
  std::vector<std::string> pages;
  for (const auto& r : env.server.Requests("GET", "/v3/projects")) pages.push_back(r.query);
  // The first attempt reads page 1 and fails on page 2; the second starts again from page 1 and
  // reads all three pages.
  EXPECT_THAT(pages, ::testing::ElementsAre("", "page=2", "", "page=2", "page=3"));
}

// The other two link styles, answered by hand.
TEST(PagingStyles, CollectionLinksAndNextKey) {
  tmtest::SdiEnv env;
  env.keystone.AddService("network", "neutron", "/network");
  env.keystone.AddService("image", "glance", "/image");
  const std::string base = env.keystone.PublicBase();
  // The first request has no query and names the marker page in networks_links; the second answer
  // has only a "previous" link, so the list stops there with two items.
  env.keystone.Route("GET", "/network/v2.0/networks", [&](server::Request& r) {
    if (r.query.empty()) {
      return clusterfake::Keystone::Json(
          200, {{"networks", {{{"id", "n1"}}}},
                {"networks_links",
                 {{{"rel", "next"}, {"href", base + "/network/v2.0/networks?marker=n1"}}}}});
    }
    return clusterfake::Keystone::Json(
        200, {{"networks", {{{"id", "n2"}}}},
              {"networks_links", {{{"rel", "previous"}, {"href", base + "/x"}}}}});
  });
  // The next key holds a path from the versioned root, which NextLink joins to the image resource
  // base instead of the server root.
  env.keystone.Route("GET", "/image/v2/images", [&](server::Request& r) {
    if (r.query.empty()) {
      return clusterfake::Keystone::Json(
          200, {{"images", {{{"id", "i1"}}}}, {"next", "/v2/images?marker=i1"}});
    }
    return clusterfake::Keystone::Json(200, {{"images", {{{"id", "i2"}}}}});
  });
  auto c = env.Login();
  ASSERT_OK(c);
  auto list = [&](const serviceClientHolder& h, const char* path, Paging p) {
    nlohmann::json out;
    core::Error err = h.Do(env.ctx, "list", [&](const ServiceClient& sc) {
      auto all = ListAll(sc, Call::Get({path}, {}), p);
      if (all.ok()) out = *all;
      return all.error();
    });
    EXPECT_OK(err);
    return out;
  };
  EXPECT_EQ(list(c->NetworkService("", {}).holder(), "networks",
                 {"networks", PageStyle::kCollectionLinks, ""}),
            nlohmann::json::parse(R"([{"id":"n1"},{"id":"n2"}])"));
  EXPECT_EQ(list(c->ImageService("", {}).holder(), "images", {"images", PageStyle::kNextKey, ""}),
            nlohmann::json::parse(R"([{"id":"i1"},{"id":"i2"}])"));
  // The second request carries exactly the marker query taken from the next link.
  EXPECT_EQ(env.server.Requests("GET", "/image/v2/images").back().query, "marker=i1");
}

// A next link is a peer's words: the token the client sends and a value the process holds, when
// the link carries them, are masked in the request log and in every error that shows the link.
TEST(PagingPeerLinks, ASecretInANextLinkIsShownMasked) {
  const core::Secret held("held-client-secret-7Qw2");
  struct Case {
    const char* name;
    // The first page's next link, before its query.
    std::function<std::string(const std::string& base)> next;
    const char* error;  // a part of the list's error; empty: the list succeeds
  };
  // In order: the next page answers; port 1 on loopback cannot be reached; the next page answers
  // 404; the loop page names itself as next, so ListAll fails on the repeated link.
  const Case cases[] = {
      {"served", [](const std::string& base) { return base + "/v3/projects/next"; }, ""},
      {"unreachable", [](const std::string&) { return std::string("http://127.0.0.1:1/v3"); },
       "127.0.0.1:1"},
      {"refused", [](const std::string& base) { return base + "/v3/projects/gone"; },
       "answered with status 404"},
      {"same page", [](const std::string& base) { return base + "/v3/projects/loop"; },
       "names the same page as next"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmtest::SdiEnv env;
    const std::string base = env.keystone.PublicBase();
    // The routes capture `link` by reference and read it when requested, so setting it after login
    // still reaches every answer.
    std::string link;  // set once the token is known
    env.keystone.Route("GET", "/v3/projects", [&](server::Request&) {
      return clusterfake::Keystone::Json(
          200, {{"projects", {{{"id", "p1"}}}}, {"links", {{"next", link}}}});
    });
    env.keystone.Route("GET", "/v3/projects/next", [](server::Request&) {
      return clusterfake::Keystone::Json(200, {{"projects", {{{"id", "p2"}}}}});
    });
    env.keystone.Route("GET", "/v3/projects/gone", [](server::Request&) {
      return clusterfake::Keystone::Json(404, {{"error", {{"code", 404}}}});
    });
    // Its next link equals the URL just requested, which makes ListAll fail with the same-page
    // error.
    env.keystone.Route("GET", "/v3/projects/loop", [&](server::Request&) {
      return clusterfake::Keystone::Json(
          200, {{"projects", {{{"id", "p2"}}}}, {"links", {{"next", link}}}});
    });
    auto client = env.Login();
    ASSERT_OK(client);
    ASSERT_EQ(env.keystone.Issued().size(), 1u);
    const std::string token = env.keystone.Issued()[0];
    // The link carries the issued token as sig and the held secret as key; neither may appear
    // unmasked anywhere.
    link = c.next(base) + "?sig=" + token + "&key=" + held.Reveal();
    core::Result<nlohmann::json> got = core::New("not run");
    core::Error err = client->IdentityService("", {}).holder().Do(
        env.ctx, "projects.list", [&](const ServiceClient& sc) {
          got = ListAll(sc, Call::Get({"projects"}, {}), {"projects", PageStyle::kLinksNext, ""});
          return got.error();
        });
    // An empty error text marks the one case that succeeds with both pages.
    if (*c.error == '\0') {
      ASSERT_OK(err);
      EXPECT_EQ(got->size(), 2u);
    } else {
      ASSERT_THAT(err, tmtest::ErrorHasText(c.error));
      EXPECT_THAT(err.text(), ::testing::HasSubstr("?sig=***&key=***"));
      EXPECT_EQ(err.text().find(token), std::string::npos) << err.text();
      EXPECT_EQ(err.text().find(held.Reveal()), std::string::npos) << err.text();
    }
    bool logged = false;
    for (const auto& r : env.logs.Records()) {
      const auto url = tmtest::LogCapture::FieldJSON(r, "url");
      // Only log records whose url holds the next link's address are checked, and at least one
      // such record has to exist.
      if (!url || url->find(c.next(base)) == std::string::npos) continue;
      logged = true;
      EXPECT_THAT(*url, ::testing::HasSubstr("?sig=***&key=***"));
    }
    EXPECT_TRUE(logged);
    const std::string all = env.logs.Text();
    // The whole log text is searched too, so a secret shown in any field or message fails the
    // test.
    EXPECT_EQ(all.find("sig=" + token), std::string::npos);
    EXPECT_EQ(all.find(held.Reveal()), std::string::npos);
  }
}

}  // namespace
}  // namespace sdi
