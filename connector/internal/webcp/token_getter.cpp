#include "connector/internal/webcp/token_getter.h"

#include <memory>
#include <optional>
#include <stdexcept>

#include "pkg/token/caching.h"
#include "pkg/token/retrying.h"

namespace webcp {
namespace {

struct Source {
  // Lives as long as the getter, so cookies of earlier logins go with later ones.
  kpx_client::PanelTransport panel;
  std::string url;
  kpx_client::KPXLoginRequest body;
};

// An empty domain or project is left out of the body like an absent one.
void DropEmpty(std::optional<std::string>& field) {
  if (field && field->empty()) field.reset();
}

}  // namespace

token::Getter NewTokenGetter(httpc::Client login_client, const urlx::URL& panel,
                             std::string username, core::Secret password, clocking::Clock* clock,
                             std::vector<LoginOption> options) {
  if (clock == nullptr) throw std::logic_error("webcp: session source without a clock");
  auto src = std::make_shared<Source>();
  src->panel = kpx_client::PanelTransport(std::move(login_client));
  src->url = loginURL(panel);
  src->body.username = std::move(username);
  src->body.password = std::move(password);
  for (const auto& opt : options) opt(src->body);
  DropEmpty(src->body.domain);
  DropEmpty(src->body.project);

  token::Getter once = [src](const core::Context& ctx, const logcore::Logger&,
                             const token::Fn& fn) -> core::Error {
    auto session = login(ctx, src->panel, src->url, src->body);
    if (!session.ok()) return session.error();
    return fn(*session);
  };
  token::Getter retrying = token::WithRetrying(std::move(once), clock);
  // A series that the end of the request's context cut short fails with that end, not with the
  // refusal before it: the caller has to see that it was stopped, not refused.
  token::Getter stoppable = [retrying = std::move(retrying)](const core::Context& ctx,
                                                             const logcore::Logger& log,
                                                             const token::Fn& fn) -> core::Error {
    core::Error err = retrying(ctx, log, fn);
    if (core::Error end = ctx.Err(); err && end && !core::Is(err, end)) return end;
    return err;
  };
  return token::WithCaching(std::move(stoppable));
}

}  // namespace webcp
