#include "connector/internal/openstack/sdi/network_extensions.h"

#include <nlohmann/json.hpp>
#include <set>

#include "connector/internal/openstack/sdi/client_state.h"
#include "connector/internal/openstack/sdi/network_paging.h"
#include "connector/internal/openstack/sdi/operation.h"

namespace sdi {

namespace {

struct Extension {
  std::string alias;
};

void from_json(const nlohmann::json& j, Extension& e) {
  auto it = j.find("alias");
  if (it != j.end() && it->is_string()) e.alias = it->get<std::string>();
}

}  // namespace

core::Result<bool> NetworkServiceExtensions::Has(const core::Context& ctx,
                                                 const std::string& alias) const {
  const std::shared_ptr<ClientState>& state = holder_.client_state();
  auto fetch = [&]() -> core::Result<ClientState::Aliases> {
    auto list = RunListOperation<Extension>(
        holder_, ctx, "extensions.list", ListCall({"extensions"}, {}), NetworkPaging("extensions"));
    if (!list.ok()) return list.error();
    auto aliases = std::make_shared<std::set<std::string>>();
    for (const Extension& e : *list) aliases->insert(e.alias);
    return ClientState::Aliases(std::move(aliases));
  };
  auto aliases = state ? state->NetworkExtensions(fetch) : fetch();
  if (!aliases.ok()) return aliases.error();
  return (*aliases)->count(alias) > 0;
}

}  // namespace sdi
