/*
 * Sets up a fake cluster and logs the connector into it for tenant-operation tests. The
 * constructor seeds identity with the domain, the roles of Roles() and a domain-admin grant, then
 * authenticates with a domain scope and hands that session and the login function to the hub. The
 * panel API gets clients of its own. Each session's close function is kept until the destructor
 * runs it.
 */
#include "testing/clusterfake/hub_env.h"

#include <gtest/gtest.h>

#include "connector/internal/httpcx/client_builder.h"
#include "connector/internal/webcp/auth.h"
#include "connector/internal/webcp/token_getter.h"
#include "pkg/clocking/clock.h"
#include "pkg/logcore/context.h"
#include "testing/clusterfake/domain_admin_grant.h"

namespace clusterfake {
namespace {

// Password credentials of the configured user, confined to `scope`; each login builds them anew
// from the config.
sdi::Credentials Creds(const ClusterConfig& cfg, const sdi::Scope& scope) {
  sdi::Credentials c;
  c.username = cfg.username;
  c.password = core::Secret(cfg.password);
  c.domain_id = cfg.domain_id;
  c.scope = scope;
  return c;
}

}  // namespace

// Built once, on the first call, and shared by every environment.
const std::vector<std::string>& HubEnv::Roles() {
  static const std::vector<std::string> kRoles = {
      "project_admin", "project_reader", "dr_customer_support", "image_upload", "guest_exec",
      "domain_admin",  "admin"};
  return kRoles;
}

// Members initialize in their declared order, so `clock` is set before `cluster` receives it, and
// `logs` exists before `ctx` takes its logger.
HubEnv::HubEnv(Options opts)
    : clock(opts.clock ? opts.clock : clocking::Real()),
      cluster(clock),
      ctx(logcore::WithLogger(core::Context::Background(), logs.logger())) {
  const ClusterConfig cfg = cluster.Config();
  domain_id = cfg.domain_id;
  cluster.identity().Add("domains", {{"id", domain_id}, {"name", cfg.domain_name}});
  // Keeps each role's generated id under its name, for RoleID.
  for (const std::string& r : Roles())
    role_ids_[r] = cluster.identity().Add("roles", {{"name", r}});
  // The connector's user administers the connector's domain and every project in it.
  GrantDomainAdmin(cluster.identity(), domain_id, Keystone::User().id, RoleID("admin"));

  auto url = urlx::Parse(cfg.address);
  if (!url.ok()) throw std::logic_error(url.error().text());
  // Built on the real clock even when the cluster runs on a test clock.
  httpcx::ClientBuilder builder = httpcx::ClientBuilder(clocking::Real()).WithNoRepeat();
  if (opts.http_stage) builder = builder.WithMetrics(opts.http_stage);
  httpc::Client http = builder.Build();
  std::vector<sdi::ClientOption> client_opts = {sdi::WithCommonEndpointOpts({"", "internal"}),
                                                sdi::WithClock(clock)};
  if (opts.metrics) client_opts.push_back(sdi::WithOperationMetrics(opts.metrics));
  // Captures copies, so the hub can still call it after the constructor's locals are gone.
  auto login = [url = *url, http, cfg, client_opts](const core::Context& c,
                                                    const sdi::Scope& scope) {
    return sdi::Authenticate(c, url, http, Creds(cfg, scope), client_opts);
  };
  sdi::Scope domain;
  domain.domain_id = domain_id;
  auto root = login(ctx, domain);
  if (!root.ok()) throw std::logic_error("login to the fake cluster: " + root.error().text());
  closers_.push_back(root->close);
  hub = std::make_shared<openstack::hub>(
      root->client, openstack::Microversion{.nova = "2.70", .cinder = "3.45", .placement = "1.32"},
      login);

  auto panel_url = urlx::Parse(cfg.webcp_address);
  if (!panel_url.ok()) throw std::logic_error(panel_url.error().text());
  httpcx::ClientBuilder b(clocking::Real());
  // The panel's sessions come from this getter, on which the second client's auth middleware is
  // built.
  token::Getter sessions = webcp::NewTokenGetter(b.WithNoRepeat().Build(), *panel_url, cfg.username,
                                                 core::Secret(cfg.password), clocking::Real());
  panel = webcp::NewAPI(*panel_url,
                        b.WithNoRepeat().WithAuthMiddleware(webcp::NewAuth(sessions)).Build());
}

std::shared_ptr<openstack::Hub> HubEnv::ProjectHub(const std::string& project_id) {
  sdi::Scope scope;
  scope.project_id = project_id;
  auto scoped = hub->Scoped(ctx, scope);
  if (!scoped.ok())
    throw std::logic_error("login for project " + project_id + ": " + scoped.error().text());
  // Kept beside the root session's close, so the destructor ends every project login too.
  closers_.push_back(scoped->close);
  return scoped->hub;
}

HubEnv::~HubEnv() {
  // Runs in the order added: the domain session first, then each project session.
  for (auto& c : closers_) c();
}

std::string HubEnv::RoleID(const std::string& name) const {
  auto it = role_ids_.find(name);
  // An unknown name gives an empty string.
  return it == role_ids_.end() ? std::string() : it->second;
}

}  // namespace clusterfake
