/*
 * Tests StatefulFake through real TCP requests: the answer order (injected reply, then the check's
 * refusal, then the handler), the logged outcome of each request, and the injected faults on
 * routes and on the fallback. The KeyedFake fixture wires one counting handler to a checked route,
 * an open route and the fallback, and records all three. The same file checks the PageAfter marker
 * paging on a table of cases, and checks Collections, which stores items by collection and id and
 * copies them into an Inventory under a prefix.
 */
#include "testing/clusterfake/stateful_fake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "testing/clusterfake/collections.h"
#include "testing/clusterfake/inventory.h"
#include "testing/clusterfake/paging.h"
#include "testing/error_matchers.h"
#include "testing/httpfake/raw_client.h"

namespace clusterfake {
namespace {

using nlohmann::json;
using Outcome = StatefulFake::Outcome;

// A fake whose check lets through the requests with "X-Key: ok" and whose routes count how
// often they ran.
struct KeyedFake {
  // Declared before the fake, because members are built in declaration order and the fake keeps a
  // reference to the server.
  httpfake::Server server;
  StatefulFake fake{server};
  // Atomic because the handlers run on the server's threads while the test reads the count.
  std::atomic<int> served{0};

  KeyedFake() {
    fake.SetCheck([](const server::Request& r) -> std::optional<server::Response> {
      if (r.headers.Get("X-Key") == "ok") return std::nullopt;
      return StatefulFake::Json(401, {{"error", "no key"}});
    });
    // Captures this, so the server must stop using the handlers before KeyedFake is destroyed;
    // declaring server first makes it destroyed last.
    auto count = [this](server::Request&) {
      ++served;
      return StatefulFake::Json(200, {{"served", true}});
    };
    fake.Route("POST", "/items/{id}", count);
    fake.OpenRoute("POST", "/login", count);
    fake.Fallback(count);
    fake.Record("POST", "/items/{id}");
    fake.Record("POST", "/login");
    fake.Record("GET", "");
  }

  // Returns -1 when no connection could be made and 0 when the response could not be read, so
  // neither can be mistaken for an HTTP status.
  int Call(const std::string& method, const std::string& target, bool key) {
    auto c = httpfake::RawClient::ConnectTcp(server.Port());
    if (!c.ok()) return -1;
    c->SendRequest(method, target, "{}", key ? "X-Key: ok\r\n" : "");
    auto r = c->ReadResponse();
    return r.ok() ? r->status : 0;  // 0: no answer
  }
};

TEST(StatefulFake, AnswersInjectedThenRefusedThenServedAndLogsHow) {
  KeyedFake f;
  // A single reply: only the next POST of "/items/1" gets it.
  f.fake.Inject("POST", "/items/1", {httpfake::Reply::Status(503)});
  EXPECT_EQ(f.Call("POST", "/items/1", false), 503);  // injected before the check
  EXPECT_EQ(f.Call("POST", "/items/1", false), 401);
  // The query is not part of the route match or of the injection key, and the only injected reply
  // is already used.
  EXPECT_EQ(f.Call("POST", "/items/1?x=1", true), 200);
  EXPECT_EQ(f.Call("POST", "/items/2", true), 200);
  // Two: the two keyed calls; the injected and refused requests never reach the handler.
  EXPECT_EQ(f.served, 2);

  auto log = f.fake.Log("POST", "/items/{id}");
  // All four are logged under the route pattern, whatever their path was.
  ASSERT_EQ(log.size(), 4u);
  std::vector<Outcome> how;
  for (const auto& e : log) how.push_back(e.outcome);
  EXPECT_THAT(how, ::testing::ElementsAre(Outcome::kInjected, Outcome::kRefused, Outcome::kServed,
                                          Outcome::kServed));
  EXPECT_EQ(log[2].path, "/items/1");
  // The query is kept without its '?', apart from the path.
  EXPECT_EQ(log[2].query, "x=1");
  EXPECT_EQ(log[2].body, "{}");
}

TEST(StatefulFake, OpenRoutesAndTheFallbackFollowTheSameOrder) {
  KeyedFake f;
  EXPECT_EQ(f.Call("POST", "/login", false), 200);  // no check on an open route
  // The fallback is checked, unlike the open route.
  EXPECT_EQ(f.Call("GET", "/anything", false), 401);
  EXPECT_EQ(f.Call("GET", "/anything", true), 200);
  f.fake.Inject("GET", "/anything", {httpfake::Reply::Json(418, "{}")});
  EXPECT_EQ(f.Call("GET", "/anything", true), 418);
  // The open login and one keyed fallback call; the refused and injected calls do not count.
  EXPECT_EQ(f.served, 2);
  EXPECT_EQ(f.fake.Log("POST", "/login").size(), 1u);
  // Three fallback GETs: refused, served and injected.
  EXPECT_EQ(f.fake.Log("GET", "").size(), 3u);
  // A route not named with Record keeps no log.
  EXPECT_TRUE(f.fake.Log("DELETE", "").empty());
}

TEST(StatefulFake, InjectedFaultsArePlayedOnRoutesAndTheFallback) {
  // One target that a route takes and one that only the fallback takes, each with a fresh fixture.
  for (const char* target : {"/items/1", "/elsewhere"}) {
    SCOPED_TRACE(target);
    KeyedFake f;
    const std::string method = std::string(target) == "/items/1" ? "POST" : "GET";
    f.fake.Inject(method, target, {httpfake::Reply::Dropped()});
    auto c = httpfake::RawClient::ConnectTcp(f.server.Port());
    ASSERT_OK(c);
    c->SendRequest(method, target, "{}", "X-Key: ok\r\n");
    // An injected drop closes the connection without an answer; the wait is bounded so that a
    // missing drop fails instead of hanging.
    EXPECT_TRUE(c->WaitClosed(std::chrono::seconds(5)));
    EXPECT_EQ(f.served, 0);
  }
}

TEST(Paging, PageAfterAMarker) {
  // The fourth item has no "id", so it can never serve as a marker.
  const std::vector<json> items = {{{"id", "a"}}, {{"id", "b"}}, {{"id", "c"}}, {{"name", "x"}}};
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    size_t limit;
    size_t skip;
    std::optional<MarkerPage> want;
  };
  // From the expectations: a page starts after the marker plus skip, limit 0 means no limit, and
  // full is set when the page holds limit items. Example: marker "b" is at index 1, so the page
  // starts at 2; limit 5 would reach 7 but stops at 4, so full is false.
  const Case cases[] = {
      {"all", std::nullopt, 0, 0, MarkerPage{0, 4, false}},
      {"first page", std::nullopt, 2, 0, MarkerPage{0, 2, true}},
      {"after a marker", "a", 2, 0, MarkerPage{1, 3, true}},
      {"last page, short", "b", 5, 0, MarkerPage{2, 4, false}},
      {"after the last", "c", 1, 0, MarkerPage{3, 4, true}},
      {"skipped past the end", "a", 2, 10, MarkerPage{4, 4, false}},
      {"skip then a page", std::nullopt, 1, 1, MarkerPage{1, 2, true}},
      {"unknown marker", "zz", 2, 0, std::nullopt},
      {"an item without id is no marker", "x", 2, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PageAfter(items, c.marker, c.limit, c.skip);
    // Presence is compared first, so the members of an absent result are never read.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->from, c.want->from);
    EXPECT_EQ(got->to, c.want->to);
    EXPECT_EQ(got->full, c.want->full);
  }
}

TEST(Collections, StoresByCollectionAndFillsTheInventory) {
  Collections store;
  store.Add("networks", {{"id", "n1"}, {"name", "a"}});
  store.Add("networks", {{"id", "n2"}});
  store.Add("ports", {{"id", "p1"}});
  ASSERT_NE(store.Find("networks", "n1"), nullptr);
  (*store.Find("networks", "n1"))["name"] = "b";
  EXPECT_TRUE(store.Erase("networks", "n2"));
  // A second erase of the same id finds nothing.
  EXPECT_FALSE(store.Erase("networks", "n2"));
  EXPECT_EQ(store.Count("networks"), 1u);
  EXPECT_EQ(store.Count("routers"), 0u);
  // Every stored item needs an id.
  EXPECT_THROW(store.Add("ports", {{"name", "no id"}}), std::logic_error);

  Inventory inv;
  // The prefix is joined with each collection name, giving "neutron/networks".
  store.PutInto(inv, "neutron/");
  EXPECT_EQ(inv.Count("neutron/networks"), 1u);
  EXPECT_EQ(inv.items["neutron/networks"]["n1"]["name"], "b");
  EXPECT_EQ(inv.Count("neutron/ports"), 1u);
}

}  // namespace
}  // namespace clusterfake
