// The start of the reconcilers' benchmarks: the connector's configuration row for the fake
// cluster's domain, and one registered, healthy primary registration whose global and
// datacenter identity providers ("idp-global", "idp-dc") exist on the fake panel with no rules.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "connector/internal/database/database.h"
#include "pkg/core/result.h"
#include "testing/clusterfake/hub_env.h"

namespace benchseed {

// The registration's database id.
inline core::Result<int64_t> SeedRegistration(const core::Context& ctx, clusterfake::HubEnv& env,
                                              database::Database& db, const std::string& uuid,
                                              const std::string& name) {
  for (const char* idp : {"idp-global", "idp-dc"}) {
    env.cluster.panel().resources().AddIDP(
        env.domain_id, {{"id", idp}, {"name", idp}, {"mapping", nlohmann::json::array()}});
  }
  database::ZarnVeltConfiguration cfg;
  cfg.domain_id = env.domain_id;
  cfg.domain_name = "zv";
  cfg.va_project_id = "p-va";
  cfg.va_project_name = "va";
  database::Registration reg;
  reg.uuid = *uuidx::UUID::Parse(uuid);
  reg.registered_name = name;
  reg.datacenter_url = "https://dc.example";
  reg.type = database::RegistrationType::kPrimary;
  reg.status = database::RegistrationStatus::kRegistered;
  reg.health = database::RegistrationHealth::kHealthy;
  int64_t id = 0;
  core::Error err = db.WithTx(ctx, [&](const core::Context& ctx, database::Executor& ex) {
    if (core::Error e = db.ZarnVeltConfigStore().UpsertConfiguration(ctx, ex, cfg)) return e;
    if (core::Error e = db.Registrations().Create(ctx, ex, reg)) return e;
    if (core::Error e = db.Registrations().UpdateOIDCByUUID(ctx, ex, reg.uuid, "idp-global",
                                                            "idp-dc", "", "", core::Secret())) {
      return e;
    }
    auto got = db.Registrations().GetByUUID(ctx, ex, reg.uuid);
    if (got.ok()) id = got->id;
    return got.error();
  });
  if (err) return err;
  return id;
}

}  // namespace benchseed
