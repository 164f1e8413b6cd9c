// HubEnv: a fake cluster with an OpenStack hub logged in for the connector's domain and a
// panel API with the daemon's session handling, for tests of the tenant resource operations.
// The roles the tenant operations assign exist; every call runs once (no retries), so that a
// fault of the n-th change (cluster.faults()) ends the operation there.
//
//   clusterfake::HubEnv env;
//   auto before = env.Snapshot();
//   ASSERT_OK(kpx::CreateProject(env.ctx, *env.hub, args));
//   EXPECT_EQ(clusterfake::Diff(before, env.Snapshot()).size(), 1u);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connector/internal/openstack/hub.h"
#include "connector/internal/openstack/sdi/metrics.h"
#include "connector/internal/webcp/links.h"
#include "pkg/clocking/clock.h"
#include "pkg/core/context.h"
#include "pkg/http/httpc/middleware.h"
#include "testing/clusterfake/cluster.h"
#include "testing/clusterfake/inventory.h"
#include "testing/log_capture.h"

namespace clusterfake {

class HubEnv {
 public:
  // The roles made at start, each global.
  static const std::vector<std::string>& Roles();

  // What a test or benchmark adds: operation metrics; a stage in front of the HTTP client (a
  // delay per call, the HTTP metrics); the clock on which the cluster's tokens and Nova's
  // transitions, and the hub's waits and token renewals, run (the real clock when null; it must
  // outlive the environment).
  struct Options {
    std::shared_ptr<sdi::Metrics> metrics{};
    httpc::MiddlewareFunc http_stage{};
    clocking::Clock* clock = nullptr;
  };

  HubEnv() : HubEnv(Options{}) {}
  explicit HubEnv(clocking::Clock* clock) : HubEnv(Options{.clock = clock}) {}
  explicit HubEnv(Options opts);
  ~HubEnv();
  HubEnv(const HubEnv&) = delete;
  HubEnv& operator=(const HubEnv&) = delete;

  Inventory Snapshot() { return Inventory::Of(cluster); }
  // A hub logged in for `project_id`, as the connector scopes to a tenant's project (block
  // storage has no endpoint in the domain's catalog); closed with the environment.
  std::shared_ptr<openstack::Hub> ProjectHub(const std::string& project_id);
  // The id of the role named `name` (made at start).
  std::string RoleID(const std::string& name) const;

  clocking::Clock* clock;
  Cluster cluster;
  std::string domain_id;  // the connector's domain, "d-default"
  tmtest::LogCapture logs;
  core::Context ctx;
  std::shared_ptr<openstack::Hub> hub;
  webcp::API panel;

 private:
  std::vector<std::function<void()>> closers_;
  std::map<std::string, std::string> role_ids_;
};

}  // namespace clusterfake
