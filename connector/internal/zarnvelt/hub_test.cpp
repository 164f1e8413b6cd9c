#include "connector/internal/zarnvelt/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "pkg/http/httpc/client.h"

namespace zarnvelt {
namespace {

urlx::URL Address(const char* text) {
  auto u = urlx::ParseRequestURI(text);
  if (!u.ok()) throw std::logic_error(u.error().text());
  return *u;
}

// Constructors that count their calls.
struct Counting {
  std::atomic<int> prom{0};
  std::atomic<int> webcp{0};
  PrometheusConstructor NewProm() {
    return [this] {
      ++prom;
      return prometheus::NewAPI(Address("http://prom.test:9090"), httpc::Client());
    };
  }
  WebCPConstructor NewWebCP() {
    return [this] {
      ++webcp;
      return webcp::NewAPI(Address("https://panel.test:8888"), httpc::Client());
    };
  }
};

TEST(ClusterHub, ConcurrentFirstCallsShareOneClientMadeOnce) {
  Counting made;
  hub h(nullptr, made.NewProm(), made.NewWebCP());
  EXPECT_EQ(made.prom, 0) << "nothing is made before the first call";
  EXPECT_EQ(made.webcp, 0);

  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<const prometheus::API*> prom(kThreads);
  std::vector<const webcp::API*> panel(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        prom[i] = &h.Prometheus();
        panel[i] = &h.WebCP();
      });
    }
  }
  EXPECT_EQ(made.prom, 1);
  EXPECT_EQ(made.webcp, 1);
  for (int i = 1; i < kThreads; ++i) {
    EXPECT_EQ(prom[i], prom[0]);
    EXPECT_EQ(panel[i], panel[0]);
  }
  EXPECT_EQ(prom[0]->Query("up").Endpoint().URL().String(),
            "http://prom.test:9090/api/v1/query?query=up");
}

TEST(ClusterHub, WithOpenstackHasCachesOfItsOwn) {
  Counting made;
  auto os1 = std::shared_ptr<openstack::Hub>(
      std::make_shared<openstack::hub>(sdi::Client(), openstack::Microversion{}, nullptr));
  auto os2 = std::shared_ptr<openstack::Hub>(
      std::make_shared<openstack::hub>(sdi::Client(), openstack::Microversion{}, nullptr));
  hub first(os1, made.NewProm(), made.NewWebCP());
  const webcp::API* first_panel = &first.WebCP();

  std::shared_ptr<Hub> second = first.WithOpenstack(os2);
  EXPECT_EQ(second->Openstack(), os2);
  EXPECT_EQ(first.Openstack(), os1) << "the origin keeps its OpenStack hub";
  EXPECT_EQ(made.webcp, 1) << "nothing is made until the new hub's first call";

  const webcp::API* second_panel = &second->WebCP();
  EXPECT_EQ(made.webcp, 2) << "a client of its own, made with the same constructor";
  EXPECT_NE(second_panel, first_panel);
  EXPECT_EQ(&first.WebCP(), first_panel) << "the origin keeps its client";
  EXPECT_EQ(&second->WebCP(), second_panel);
  (void)second->Prometheus();
  (void)first.Prometheus();
  EXPECT_EQ(made.prom, 2);
}

}  // namespace
}  // namespace zarnvelt
