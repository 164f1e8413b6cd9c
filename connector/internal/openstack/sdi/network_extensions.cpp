/*
 * Answers whether the networking service has an extension loaded by listing its extensions and
 * keeping their aliases as a set. When the holder has a client state, the fetch is handed to that
 * state's NetworkExtensions and the set comes from there; without one, every call lists the
 * extensions again.
 */
#include "connector/internal/openstack/sdi/network_extensions.h"

#include <nlohmann/json.hpp>
#include <set>

#include "connector/internal/openstack/nova/wire.h"
#include "connector/internal/openstack/sdi/client_state.h"
#include "connector/internal/openstack/sdi/network_paging.h"
#include "connector/internal/openstack/sdi/operation.h"

namespace sdi {

namespace {

struct Extension {
  std::string alias;
};

// An alias that is not a text is ignored, as the extension is then of no use to us.
constexpr auto JsonFields(jsonrec::Tag<Extension>) {
  return jsonrec::Fields(
      jsonrec::Optional("alias", &Extension::alias).With(nova::OnlyAs<nova::Kind::kString>{}));
}

}  // namespace

core::Result<bool> NetworkServiceExtensions::Has(const core::Context& ctx,
                                                 const std::string& alias) const {
  const std::shared_ptr<ClientState>& state = holder_.client_state();
  auto fetch = [&]() -> core::Result<ClientState::Aliases> {
    auto list = RunListOperation<Extension>(
        holder_, ctx, "extensions.list", ListCall({"extensions"}, {}), NetworkPaging("extensions"));
    // A failed list returns its error and builds no set.
    if (!list.ok()) return list.error();
    auto aliases = std::make_shared<std::set<std::string>>();
    for (const Extension& e : *list) aliases->insert(e.alias);
    return ClientState::Aliases(std::move(aliases));
  };
  // With no client state there is nothing to share the aliases through, so the list is fetched
  // directly.
  auto aliases = state ? state->NetworkExtensions(fetch) : fetch();
  if (!aliases.ok()) return aliases.error();
  // A set holds each alias once, so the count is 0 or 1.
  return (*aliases)->count(alias) > 0;
}

}  // namespace sdi
