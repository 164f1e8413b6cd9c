// Registrations with single sign-on for the passes that talk to ZVMS and the panel's identity
// providers: the retrofit fixture (database, fake cluster), the ZVMS fake on a loopback server,
// an identity-provider manager over the panel fake's providers, and an event bus whose
// registration-changed deliveries are counted.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "connector/internal/events/events.h"
#include "connector/internal/idp-manager/mapping.h"
#include "connector/internal/reconcile/factories.h"
#include "connector/internal/reconcile/retrofit_fixture_test.h"
#include "connector/service/client/zarn_velt_service.h"
#include "pkg/clients/http_client/http_client.h"
#include "pkg/eventbus/bus.h"
#include "pkg/korvane/token_provider/token_provider.h"
#include "pkg/kpx/kpx_client/mapping_lock.h"
#include "testing/cloudfake/json_reply.h"
#include "testing/cloudfake/zvms.h"

namespace reconcile {
namespace testing {

// Partner id that seeded registrations carry by default, which the heal parses and uses as the
// per-DC provider's owner tenant.
inline constexpr char kPartner[] = "aaaaaaaa-0000-4000-8000-000000000001";
// A second fixed registration uuid for tests that seed two registrations.
inline constexpr char kReg2[] = "9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5e";

// The panel's identity providers as the IdP manager handles them, in process over the panel
// fake's store: the domain is known by the configuration's name ("zv"), rules are changed
// under the per-provider lock like the real manager's, and every change is recorded.
class FakeIdpManager final : public KPXCluster {
 public:
  // Holds the hub environment by reference, so the fixture's environment must outlive this
  // manager.
  FakeIdpManager(clusterfake::HubEnv& env, std::string domain_name)
      : env_(env), domain_name_(std::move(domain_name)) {}

  // The change is recorded before the work is done, so failed attempts still show up in
  // TakeChanges.
  core::Error AddTenantToGroup(const core::Context& ctx, const std::string& domain_name,
                               const std::string& idp_id, const uuidx::UUID& tenant_id,
                               const std::string& group_name) const override {
    if (core::Error err = checkDomain(domain_name)) return err;
    record("AddTenantToGroup " + idp_id + " " + tenant_id.String() + " " + group_name);
    // The per-provider mapping lock is held until return, serialising this read-modify-write of
    // the rules with other writers taking the same lock.
    auto held = kpx_client::LockIDPMapping(ctx, env_.domain_id, idp_id);
    if (!held.ok()) return held.error();
    auto rules = webcpx::GetIDPMappingRules(ctx, env_.panel, env_.domain_id, idp_id);
    if (!rules.ok()) return rules.error();
    idpmanager::Mapping mapping(env_.domain_id, *rules);
    if (core::Error err = mapping.AddTenantToGroup(tenant_id, group_name)) return err;
    // The provider's whole JSON is read, its mapping replaced, and it is written back through
    // AddIDP.
    auto idp = *env_.cluster.panel().resources().IDP(env_.domain_id, idp_id);
    idp["mapping"] = RulesJson(mapping.Rules());
    env_.cluster.panel().resources().AddIDP(env_.domain_id, idp);
    return {};
  }
  // Same lock-and-rewrite pattern as AddTenantToGroup, for the owner rule.
  core::Error AddOwnerRule(const core::Context& ctx, const std::string& domain_name,
                           const std::string& idp_id,
                           const uuidx::UUID& owner_tenant_id) const override {
    if (core::Error err = checkDomain(domain_name)) return err;
    record("AddOwnerRule " + idp_id + " " + owner_tenant_id.String());
    auto held = kpx_client::LockIDPMapping(ctx, env_.domain_id, idp_id);
    if (!held.ok()) return held.error();
    auto rules = webcpx::GetIDPMappingRules(ctx, env_.panel, env_.domain_id, idp_id);
    if (!rules.ok()) return rules.error();
    idpmanager::Mapping mapping(env_.domain_id, *rules);
    // When the mapping's AddOwnerRule returns false, nothing is written back and success is
    // reported.
    if (!mapping.AddOwnerRule(owner_tenant_id.String())) return {};
    auto idp = *env_.cluster.panel().resources().IDP(env_.domain_id, idp_id);
    idp["mapping"] = RulesJson(mapping.Rules());
    env_.cluster.panel().resources().AddIDP(env_.domain_id, idp);
    return {};
  }
  // Records first and only then consults the refusal set, so a refused create still appears in the
  // changes.
  core::Result<std::string> CreateIdp(const core::Context&,
                                      const idpmanager::IdpConfig& c) const override {
    if (core::Error err = checkDomain(c.domain_name)) return err;
    record("CreateIdp " + c.name);
    if (fail_create_.contains(c.name)) return core::New("panel refused the provider");
    // A new provider starts with one rule: the domain-admin rule for its owner tenant.
    nlohmann::json idp = {{"name", c.name},
                          {"issuer", c.issuer},
                          {"client_id", c.client_id},
                          {"client_secret", c.client_secret.Reveal()},
                          {"allow_token_api_access", c.allow_token_api_access},
                          {"mapping", RulesJson({idpmanager::createDomainAdminMappingRule(
                                          env_.domain_id, c.owner_tenant_id.String())})}};
    // AddIDP's result is returned as the new provider's id.
    return env_.cluster.panel().resources().AddIDP(env_.domain_id, idp);
  }
  core::Result<idpmanager::IdpDetails> FindIdp(const core::Context&, const std::string& domain_name,
                                               const std::string& name) const override {
    // All three finders share `find` and differ only in the JSON key they compare.
    return find(domain_name, "name", name);
  }
  core::Result<idpmanager::IdpDetails> FindIdpByID(const core::Context&,
                                                   const std::string& domain_name,
                                                   const std::string& id) const override {
    return find(domain_name, "id", id);
  }
  core::Result<idpmanager::IdpDetails> FindIdpByIssuer(const core::Context&,
                                                       const std::string& domain_name,
                                                       const std::string& issuer) const override {
    return find(domain_name, "issuer", issuer);
  }
  // Unlike the rule changes, this takes no mapping lock. An unknown id is reported as an error,
  // not as kIdpNotFound.
  core::Error UpdateIdpClient(const core::Context&, const std::string& domain_name,
                              const std::string& idp_id, const std::string& client_id,
                              const core::Secret& client_secret) const override {
    if (core::Error err = checkDomain(domain_name)) return err;
    record("UpdateIdpClient " + idp_id + " " + client_id);
    auto idp = env_.cluster.panel().resources().IDP(env_.domain_id, idp_id);
    if (!idp) return core::New("Identity provider not found");
    (*idp)["client_id"] = client_id;
    (*idp)["client_secret"] = client_secret.Reveal();
    env_.cluster.panel().resources().AddIDP(env_.domain_id, *idp);
    return {};
  }

  // Every delete attempt is recorded and then refused, so a test can detect any attempted removal.
  core::Error DeleteIdp(const core::Context&, const std::string& domain_name,
                        const std::string& idp_id) const override {
    if (core::Error err = checkDomain(domain_name)) return err;
    record("DeleteIdp " + idp_id);
    return core::New("the reconcilers remove no provider");
  }

  // CreateIdp of a provider of this name fails from now on.
  void FailCreate(const std::string& name) { fail_create_.insert(name); }
  // The changes made since the last call.
  std::vector<std::string> TakeChanges() {
    std::lock_guard lock(mu_);
    // Hands back the recorded changes and leaves the list empty for the next call.
    return std::exchange(changes_, {});
  }

  // Serialises the rules through ordered_json and parses the text back into the plain json type
  // that the panel fake's store takes.
  static nlohmann::json RulesJson(const std::vector<kpx_client::KPXIDPMappingRule>& rules) {
    nlohmann::ordered_json j = rules;
    return nlohmann::json::parse(j.dump());
  }

 private:
  // Only the domain name given at construction is accepted; any other name fails every operation.
  core::Error checkDomain(const std::string& name) const {
    if (name != domain_name_) return core::New("failed to find domain by name: " + name);
    return {};
  }
  // The first stored provider whose value under `key` matches wins. A provider lacking the key
  // compares as "".
  core::Result<idpmanager::IdpDetails> find(const std::string& domain_name, const char* key,
                                            const std::string& value) const {
    if (core::Error err = checkDomain(domain_name)) return err;
    for (const auto& idp : env_.cluster.panel().resources().IDPs(env_.domain_id)) {
      if (idp.value(key, "") == value) {
        // The details are filled in the order domain id, name, id, issuer.
        return idpmanager::IdpDetails{env_.domain_id, idp.value("name", ""), idp.value("id", ""),
                                      idp.value("issuer", "")};
      }
    }
    // Returns idpmanager::kIdpNotFound when nothing matches, so callers that test for it with
    // core::Is take their not-found path.
    return idpmanager::kIdpNotFound;
  }
  void record(std::string change) const {
    // Guarded by mu_ because the reconciler may call the manager from more than one thread.
    std::lock_guard lock(mu_);
    changes_.push_back(std::move(change));
  }

  clusterfake::HubEnv& env_;
  std::string domain_name_;
  // Filled by FailCreate and read by CreateIdp.
  std::set<std::string> fail_create_;
  mutable std::mutex mu_;
  // Mutable so the const interface methods can record.
  mutable std::vector<std::string> changes_;
};

// A registration as a test seeds it.
struct SeedRegistration {
  // Must parse as a UUID, since AddZvRegistration dereferences the parse result.
  std::string uuid{};
  std::string datacenter_url{};  // empty: one of its own, made from the uuid
  std::string idp_id = kGlobalIDP;
  std::string self_service_panel_url = "https://ssp.example";
  std::string partner_id = kPartner;
  // When false, no ZVMS registration is added and no infrastructure uuid is written to the row.
  bool infra = true;  // known to ZVMS
  std::string oidc_client_id{};
  std::string oidc_client_secret{};
};

class ZvmsRetrofitTest : public RetrofitTest {
 protected:
  void SetUp() override {
    RetrofitTest::SetUp();
    // If the base fixture skipped or failed fatally, nothing below is set up.
    if (IsSkipped() || HasFatalFailure()) return;
    idps_ = std::make_shared<FakeIdpManager>(env(), "zv");
    bus_ = eventbus::New();
    // The subscription counts each registration-changed delivery and always succeeds, so
    // publishing never fails in these tests.
    subscription_ = eventbus::Subscribe<events::EventRegistrationChanged>(
        *bus_, [this](const core::Context&, const events::EventRegistrationChanged&) {
          ++changed_events_;
          return core::Error();
        });
    zvms_server_.Intercept([this](server::Handler next) -> server::Handler {
      return [this, next](server::Request& req) {
        // A request is treated as a push when its body mentions formatted_sso_url. With fail_push_
        // set, those get a 503; with fail_patch_ set, every PATCH gets one; all others reach the
        // ZVMS fake.
        const bool push = req.body.find("formatted_sso_url") != std::string::npos;
        if ((push && fail_push_) || (req.method == "PATCH" && fail_patch_)) {
          return cloudfake::DomainErrorResponse(503, "ZarnVelt", "Unavailable", "try later");
        }
        return next(req);
      };
    });
  }

  Deps ZvDeps() {
    // The base deps plus this fixture's bus, so heals publish into the counted subscription.
    Deps d = deps();
    d.event_bus = bus_;
    return d;
  }

  ZarnVeltServiceFactory Zvms() {
    // Every call builds a fresh client against the loopback ZVMS server with the same constant
    // token, whichever registration is passed.
    return [url = zvms_server_.Url()](
               const logic::Registration&) -> core::Result<client::ZarnVeltServicePtr> {
      return client::NewAuthorized(
          url,
          http_client::NewFromHTTPClient(
              httpcx::ClientBuilder(clocking::Real()).WithNoRepeat().Build()),
          token_provider::NewConstTokenProvider(core::Secret("zv-token")));
    };
  }

  KPXClusterFactory Idps() {
    return [this](const core::Context&) -> core::Result<std::shared_ptr<const KPXCluster>> {
      // Each login is counted, so tests can check that a run builds the panel client once, or not
      // at all when no registration is a candidate.
      ++idp_logins_;
      // Every login returns the same manager, so its recorded changes accumulate across runs until
      // TakeChanges.
      return std::shared_ptr<const KPXCluster>(idps_);
    };
  }

  // The registration's row id; its ZVMS id is Infra(uuid).
  int64_t AddZvRegistration(const SeedRegistration& s) {
    database::Registration reg;
    reg.uuid = *uuidx::UUID::Parse(s.uuid);
    // The name is "reg-" followed by the uuid's first four characters.
    reg.registered_name = "reg-" + s.uuid.substr(0, 4);
    reg.datacenter_url =
        s.datacenter_url.empty() ? "https://dc-" + s.uuid + ".example" : s.datacenter_url;
    reg.type = database::RegistrationType::kPrimary;
    reg.status = database::RegistrationStatus::kRegistered;
    reg.health = database::RegistrationHealth::kHealthy;
    // A fresh random uuid is made every time, but it is only stored when infra is true.
    const uuidx::UUID infra = uuidx::UUID::NewV4();
    if (s.infra) {
      infra_[s.uuid] = infra.String();
      zvms_.AddRegistration(infra.String());
    }
    int64_t id = 0;
    auto& repo = Database().Registrations();
    // All row writes share one transaction; any failure rolls it back and is reported through
    // EXPECT_OK.
    EXPECT_OK(Database().WithTx(ctx(), [&](const core::Context& ctx, database::Executor& ex) {
      if (core::Error e = repo.Create(ctx, ex, reg)) return e;
      if (s.infra) {
        if (core::Error e = repo.UpdateRMXRegistrationUUIDByUUID(ctx, ex, reg.uuid, infra, "zvc",
                                                                 core::Secret("zvc-secret"))) {
          return e;
        }
      }
      // An empty partner id leaves the partner columns unwritten.
      if (!s.partner_id.empty()) {
        if (core::Error e = repo.UpdatePartnerInfoByUUID(ctx, ex, reg.uuid,
                                                         *uuidx::UUID::Parse(s.partner_id), "P")) {
          return e;
        }
      }
      // The OIDC columns are always written, with an empty client id and secret unless the seed
      // sets them.
      if (core::Error e =
              repo.UpdateOIDCByUUID(ctx, ex, reg.uuid, s.idp_id, kDCIDP, s.self_service_panel_url,
                                    s.oidc_client_id, core::Secret(s.oidc_client_secret))) {
        return e;
      }
      auto got = repo.GetByUUID(ctx, ex, reg.uuid);
      // The id is set only on a successful read-back; otherwise 0 is returned.
      if (got.ok()) id = got->id;
      return got.error();
    }));
    return id;
  }

  // Through operator[], a uuid seeded without infra (or never seeded) gives "".
  std::string Infra(const std::string& uuid) { return infra_[uuid]; }

  // A column of the registration's row ("" for NULL).
  std::string RegColumn(const std::string& uuid, const std::string& column) {
    // coalesce maps a NULL column to '', so an unset column and an empty one read the same.
    return Value("SELECT coalesce(" + column + ", '') FROM registrations WHERE uuid = '" + uuid +
                 "'");
  }

  // The id of the panel's provider of that name; "" when there is none.
  std::string IdpNamed(const std::string& name) {
    // Scans the panel fake's providers in stored order and returns the first id with that name.
    for (const auto& idp : env().cluster.panel().resources().IDPs(env().domain_id)) {
      if (idp.value("name", "") == name) return idp.value("id", "");
    }
    return "";
  }

  // "METHOD path body" of each ZVMS request since the last call.
  std::vector<std::string> ZvmsCalls() {
    std::vector<std::string> out;
    for (const auto& r : zvms_server_.Requests()) {
      // Bodies are re-serialised through nlohmann::json, so comparisons do not depend on the
      // server's formatting; the recorded requests are cleared afterwards.
      out.push_back(r.method + " " + r.path + " " + nlohmann::json::parse(r.body).dump());
    }
    zvms_server_.ClearRequests();
    return out;
  }

  FakeIdpManager& idps() { return *idps_; }
  int changed_events() const { return changed_events_.load(); }
  int idp_logins() const { return idp_logins_.load(); }

  // Atomic because the interceptor reads them on the server's request thread while the test sets
  // them.
  std::atomic<bool> fail_push_{false};
  std::atomic<bool> fail_patch_{false};

 private:
  httpfake::Server zvms_server_;
  // Declared after zvms_server_, so the server it takes by reference is already constructed.
  cloudfake::Zvms zvms_{zvms_server_};
  std::shared_ptr<FakeIdpManager> idps_;
  std::shared_ptr<eventbus::Bus> bus_;
  // Kept as a member so the counting subscription lasts as long as the fixture.
  eventbus::Subscription subscription_;
  std::atomic<int> changed_events_{0};
  std::atomic<int> idp_logins_{0};
  // Maps each seeded registration uuid to its ZVMS infrastructure uuid, for Infra.
  std::map<std::string, std::string> infra_;
};

}  // namespace testing
}  // namespace reconcile
