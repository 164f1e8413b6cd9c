#include "connector/internal/unit/agentctlunit/desired.h"

#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "pkg/logcore/context.h"

namespace agentctlunit {

namespace {

bool emptyText(const std::optional<std::string>& s) { return !s || s->empty(); }

// The secret each client id's unit was made with. A unit's token source keeps the secret it
// was given, and other edits of a registration keep its unit: a new secret under the same
// client id gives the unit a new key, "<client id>#<n>", so that the reconcile replaces it with
// one that uses the new secret. The key tells nothing of the secret.
class secretGenerations {
 public:
  std::string Key(const std::string& client_id, const core::Secret& secret) {
    std::lock_guard lock(mu_);
    auto [it, added] = seen_.try_emplace(client_id, Seen{secret, 0});
    if (!added && !(it->second.secret == secret)) {
      it->second.secret = secret;
      ++it->second.generation;
    }
    if (it->second.generation == 0) return client_id;
    return client_id + "#" + std::to_string(it->second.generation);
  }

 private:
  struct Seen {
    core::Secret secret;
    int64_t generation = 0;
  };
  std::mutex mu_;
  std::map<std::string, Seen> seen_;
};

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
  auto generations = std::make_shared<secretGenerations>();
  return [d = std::move(d), metrics = std::move(metrics), backoff = std::move(backoff),
          new_unit = std::move(new_unit),
          generations](const core::Context& ctx) -> std::optional<std::vector<jobx::KeyedFactory>> {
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
    std::set<std::string> clients;
    for (logic::Registration& reg : *regs) {
      if (std::optional<std::string> reason = incompleteReason(reg)) {
        log.Warn("skipping incomplete registration",
                 {logcore::Str("infra-id", reg.uuid.String()), logcore::Str("reason", *reason)});
        continue;
      }
      if (!clients.insert(*reg.client_id).second) continue;  // the newer one of a client id runs
      std::string key = generations->Key(*reg.client_id, *reg.client_secret);
      keys.insert(key);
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
