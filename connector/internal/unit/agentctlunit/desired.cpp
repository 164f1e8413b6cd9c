#include "connector/internal/unit/agentctlunit/desired.h"

#include <set>
#include <utility>
#include <vector>

#include "pkg/logcore/context.h"

namespace agentctlunit {

namespace {

bool emptyText(const std::optional<std::string>& s) { return !s || s->empty(); }

}  // namespace

std::optional<std::string> incompleteReason(const logic::Registration& reg) {
  if (emptyText(reg.client_id)) return "empty client id";
  if (!reg.client_secret || reg.client_secret->empty()) return "empty client secret";
  if (reg.datacenter_url.empty()) return "empty datacenter url";
  if (emptyText(reg.partner_id)) return "empty partner id";
  if (!reg.rmx_registration_uuid) return "empty rmx registration uuid";
  return std::nullopt;
}

jobx::DesiredFunc desiredAgentUnits(std::shared_ptr<const Domain> d, cloudMetrics metrics,
                                    std::shared_ptr<restartBackoff> backoff,
                                    UnitFactoryFunc new_unit) {
  return [d = std::move(d), metrics = std::move(metrics), backoff = std::move(backoff),
          new_unit = std::move(new_unit)](
             const core::Context& ctx) -> std::optional<std::vector<jobx::KeyedFactory>> {
    const logcore::Logger log = logcore::FromContext(ctx);
    auto regs = d->model->Registrations()->ListByStatus(
        ctx, {logic::RegistrationStatus::kRegistered, logic::RegistrationStatus::kRegisteredNoSSO});
    if (!regs.ok()) {
      log.Warn("failed to list registrations for desired agent units",
               {logcore::Err(regs.error())});
      return std::nullopt;
    }
    std::vector<jobx::KeyedFactory> desired;
    std::set<std::string> keys;
    for (logic::Registration& reg : *regs) {
      if (std::optional<std::string> reason = incompleteReason(reg)) {
        log.Warn("skipping incomplete registration",
                 {logcore::Str("infra-id", reg.uuid.String()), logcore::Str("reason", *reason)});
        continue;
      }
      std::string key = *reg.client_id;
      if (!keys.insert(key).second) continue;  // the newer registration of this client id runs
      if (!backoff->Ready(key)) continue;
      desired.push_back(
          {key, withRestartBackoff(backoff, key,
                                   newAgentUnitFactory(d, metrics, std::move(reg), new_unit))});
    }
    backoff->Retain(keys);
    return desired;
  };
}

}  // namespace agentctlunit
