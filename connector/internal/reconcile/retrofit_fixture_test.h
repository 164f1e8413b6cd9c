// The repair passes over a fake cluster (identity service and panel, both identity providers
// of a registration) and a real database with the connector's configuration row.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "connector/internal/httpcx/client_builder.h"
#include "connector/internal/logic/model.h"
#include "connector/internal/provisioning/webcpx/idp_rules.h"
#include "connector/internal/reconcile/deps.h"
#include "connector/internal/reconcile/fakes_test.h"
#include "connector/internal/reconcile/record.h"
#include "connector/internal/reconcile/run_one.h"
#include "pkg/clients/prometheus/api.h"
#include "testing/clusterfake/hub_env.h"
#include "testing/error_matchers.h"
#include "testing/pg/temp_database.h"

namespace reconcile {
namespace testing {

// Identity-provider ids that SetUp adds to the panel, each with an empty mapping; AddRegistration
// stores them as the registration's two providers by default, and Rules reads the mapping rules of
// either one.
inline constexpr char kGlobalIDP[] = "idp-global";
inline constexpr char kDCIDP[] = "idp-dc";

// One tenant row as a test seeds it; empty texts are stored as NULL (project) or '' (groups).
struct SeedTenant {
  std::string uuid{};
  std::string status = "provisioned";
  // Written by AddTenant: the two project texts go in as NULL when empty, while the six group
  // texts below always go in quoted, so an empty one is stored as ''.
  std::string project_id{};
  std::string project_name{};
  std::string group_id{};
  std::string group_name{};
  std::string reader_id{};
  std::string reader_name{};
  std::string so_id{};
  std::string so_name{};
};

// The registration and tenants of the tests.
inline constexpr char kReg[] = "9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d";
// Tenant uuids for the tests; AddTenant writes them verbatim into the uuid column and Pointers
// looks tenants up by them.
inline constexpr char kNone[] = "11111111-1111-4111-8111-111111111111";
inline constexpr char kAdminOnly[] = "22222222-2222-4222-8222-222222222222";
inline constexpr char kComplete[] = "33333333-3333-4333-8333-333333333333";
inline constexpr char kNoName[] = "44444444-4444-4444-8444-444444444444";
inline constexpr char kDisabled[] = "55555555-5555-4555-8555-555555555555";
inline constexpr char kBusy[] = "66666666-6666-4666-8666-666666666666";

// Each test gets a Postgres database from PgTest plus a fresh fake hub environment, and a Deps
// that points the reconcilers at both, so a pass reads the same rows the helpers below write.
class RetrofitTest : public tmtest::PgTest {
 protected:
  void SetUp() override {
    tmtest::PgTest::SetUp();
    // When the base fixture skipped or failed, nothing else is built, and env_ stays null.
    if (IsSkipped() || HasFatalFailure()) return;
    env_ = std::make_unique<clusterfake::HubEnv>();
    // Both providers start with no rules, so whatever Rules later reports was written by the pass
    // under test.
    for (const char* idp : {kGlobalIDP, kDCIDP}) {
      env_->cluster.panel().resources().AddIDP(
          env_->domain_id, {{"id", idp}, {"name", idp}, {"mapping", nlohmann::json::array()}});
    }
    // The panel handle is copied into the factory lambda, so the lambda does not hold the
    // fixture's this pointer.
    webcp::API panel = env_->panel;
    deps_.zv_hub = std::make_shared<zarnvelt::hub>(
        env_->hub,
        [] {
          // Factory for the metrics client the hub asks for; it points at a fixed local address.
          return prometheus::NewAPI(*urlx::Parse("http://127.0.0.1:9/"),
                                    httpcx::ClientBuilder(clocking::Real()).Build());
        },
        [panel] { return panel; });
    // Borrowed: Deps uses the fixture's database and configuration store without owning them.
    deps_.db = Borrowed<database::Database>(Database());
    deps_.config_store = Borrowed(Database().ZarnVeltConfigStore());
    // The model shares pool() with the helpers, so deps_.registrations reads the registrations
    // AddRegistration writes through Database().
    auto opts = db().Options();
    model_ = logic::NewModel(pool(), std::nullopt,
                             {opts.client_secret_key, opts.oidc_client_secret_key});
    deps_.registrations = model_->Registrations();
  }

  // The fake environment's context; Run and Rules pass it to the code under test.
  const core::Context& cctx() { return env_->ctx; }
  clusterfake::HubEnv& env() { return *env_; }
  const Deps& deps() { return deps_; }

  // The configuration row of a provisioned connector domain.
  void Provision() {
    database::ZarnVeltConfiguration cfg;
    cfg.domain_id = env_->domain_id;
    cfg.domain_name = "zv";
    cfg.va_project_id = "p-va";
    cfg.va_project_name = "va";
    // ASSERT_OK inside a helper returns only from Provision, not from the calling test.
    ASSERT_OK(Database().ZarnVeltConfigStore().UpsertConfiguration(ctx(), *pool(), cfg));
  }

  // A registered registration with both identity providers (or only those given); its id.
  int64_t AddRegistration(const std::string& uuid, const std::string& idp = kGlobalIDP,
                          const std::string& dc_idp = kDCIDP) {
    database::Registration reg;
    reg.uuid = *uuidx::UUID::Parse(uuid);
    // The name is "reg-" plus the first four characters of the uuid; for kReg that gives
    // "reg-9a1b".
    reg.registered_name = "reg-" + uuid.substr(0, 4);
    reg.datacenter_url = "https://dc.example";
    reg.type = database::RegistrationType::kPrimary;
    reg.status = database::RegistrationStatus::kRegistered;
    reg.health = database::RegistrationHealth::kHealthy;
    int64_t id = 0;
    // Create, the provider update and the id look-up share one transaction; if any step fails, id
    // stays 0 and EXPECT_OK records the failure without stopping the test.
    EXPECT_OK(Database().WithTx(ctx(), [&](const core::Context& ctx, database::Executor& ex) {
      if (core::Error e = Database().Registrations().Create(ctx, ex, reg)) return e;
      if (core::Error e = Database().Registrations().UpdateOIDCByUUID(
              ctx, ex, reg.uuid, idp, dc_idp, "", "", core::Secret())) {
        return e;
      }
      auto got = Database().Registrations().GetByUUID(ctx, ex, reg.uuid);
      if (got.ok()) id = got->id;
      // An empty error here commits the transaction, and id is then set from the row that was read
      // back.
      return got.error();
    }));
    return id;
  }

  void AddTenant(int64_t registration_id, const SeedTenant& t) {
    // q gives NULL for an empty text and a single-quoted literal otherwise, so "p-a" becomes
    // 'p-a'.
    auto q = [](const std::string& v) { return v.empty() ? "NULL" : "'" + v + "'"; };
    // Name 'T' and kind 'customer' are fixed for every seeded tenant.
    ASSERT_OK(
        db().Exec("INSERT INTO tenants (uuid, name, registration_id, kind, status, kpx_project_id, "
                  "kpx_project_name, group_id, group_name, reader_group_id, reader_group_name, "
                  "support_operator_group_id, support_operator_group_name) VALUES ('" +
                  t.uuid + "', 'T', " + std::to_string(registration_id) + ", 'customer', '" +
                  t.status + "', " + q(t.project_id) + ", " + q(t.project_name) + ", '" +
                  t.group_id + "', '" + t.group_name + "', '" + t.reader_id + "', '" +
                  t.reader_name + "', '" + t.so_id + "', '" + t.so_name + "')"));
  }

  // A project of the connector's domain on the cluster.
  std::string AddProject(const std::string& name) {
    // The project's id is "p-" followed by the name, so AddProject("a") adds id "p-a" in the
    // connector's domain.
    return env_->cluster.identity().Add(
        "projects", {{"id", "p-" + name}, {"name", name}, {"domain_id", env_->domain_id}});
  }

  // The six group columns of a tenant, joined with "|".
  std::string Pointers(const std::string& uuid) {
    // concat_ws keeps empty strings, so a tenant seeded with all six group texts empty reads back
    // as "|||||".
    return Value(
        "SELECT concat_ws('|', group_id, group_name, reader_group_id, reader_group_name, "
        "support_operator_group_id, support_operator_group_name) FROM tenants WHERE uuid = '" +
        uuid + "'");
  }

  // Groups of that name on the cluster.
  int GroupsNamed(const std::string& name) {
    int n = 0;
    // The count is taken from a snapshot of the fake identity service's groups, so a result above
    // 1 shows that a pass made a duplicate group.
    clusterfake::Inventory inv = env_->Snapshot();
    for (const auto& [key, obj] : inv.items["keystone/groups"]) {
      if (obj.value("name", "") == name) ++n;
    }
    return n;
  }

  // The rules of a provider as (tenant, group, role pattern) texts.
  std::vector<std::string> Rules(const std::string& idp) {
    std::vector<std::string> out;
    // A failed read is recorded by EXPECT_OK and returns no rules.
    auto rules = webcpx::GetIDPMappingRules(cctx(), env_->panel, env_->domain_id, idp);
    EXPECT_OK(rules);
    if (!rules.ok()) return out;
    for (const auto& r : *rules) {
      std::string tenant, role, group;
      for (const auto& rem : r.remote) {
        // Only the first value of each any_one_of is kept, and a later remote entry of the same
        // type overwrites an earlier one. A type that is missing leaves its field empty, so tenant
        // "t1", group "g" and no role give "t1 g ".
        if (rem.type == "tenants" && !rem.any_one_of.empty()) tenant = rem.any_one_of[0];
        if (rem.type == "role_id" && !rem.any_one_of.empty()) role = rem.any_one_of[0];
      }
      for (const auto& l : r.local) {
        // When a rule has more than one local group, the last one wins.
        if (l.group) group = l.group->name;
      }
      out.push_back(tenant + " " + group + " " + role);
    }
    return out;
  }

  // The requests since the last call that change something on the cluster or the panel (not
  // reads, not logins).
  std::vector<std::string> MutatingCalls() {
    std::vector<std::string> out;
    // take keeps only writes, skipping GET, HEAD and the two login paths, then clears the server's
    // log so the next call starts from zero.
    auto take = [&](httpfake::Server& server) {
      for (const auto& r : server.Requests()) {
        if (r.method == "GET" || r.method == "HEAD") continue;
        if (r.path == "/v3/auth/tokens" || r.path == "/api/v2/login") continue;
        out.push_back(r.method + " " + r.path);
      }
      server.ClearRequests();
    };
    // The identity-service calls come before the panel calls, so the list is grouped by server,
    // not ordered by time.
    take(env_->cluster.keystone().server());
    take(env_->cluster.panel().server());
    return out;
  }

  // Runs the reconciler through RunOne with the environment's context, including the guard and the
  // mapping of errors to a step status.
  StepRun Run(const Reconciler& r) { return RunOne(cctx(), r); }

  template <class T>
  const T& Result(const StepRun& run) {
    // This kNone is a local static that shadows the namespace constant of the same name. It is the
    // default-built T returned after EXPECT_NE records a missing result or a result of another
    // type.
    static const T kNone{};
    const T* r = ResultAs<T>(run.step.result);
    EXPECT_NE(r, nullptr);
    return r ? *r : kNone;
  }

 private:
  std::unique_ptr<clusterfake::HubEnv> env_;
  std::shared_ptr<logic::Model> model_;
  Deps deps_;
};

}  // namespace testing
}  // namespace reconcile
