/*
 * Builds a fake server sized for many open polls, a TaskManager on it, and an HTTP client whose
 * auth middleware always sends the root scope's token. It then reaches the v2 link from the root
 * link at the server's URL. Tokens are derived from the scope alone, so a test can predict which
 * token each call carries.
 */
#include "testing/cloudfake/task_manager_client.h"

#include "connector/internal/httpcx/client_builder.h"
#include "pkg/clients/taskmanager/tmc/client.h"
#include "pkg/clocking/clock.h"
#include "pkg/http/httpc/mwauth/mwauth.h"

namespace cloudfake {
namespace {

httpfake::Server::Options ServerOptions(const TaskManagerClientOptions& o) {
  httpfake::Server::Options s;
  s.server.max_workers = o.server_workers;
  // Both limits take the same count, so as many connections can be open as there are workers to
  // serve them.
  s.server.max_connections = o.server_workers;
  return s;
}

}  // namespace

std::string TaskManagerClient::TokenFor(const token::Scope& scope) {
  // A scope of type "tenant" and value "7" gives "token-tenant-7"; an empty value gives
  // "token-root" whatever the type.
  return scope.value.empty() ? "token-root" : "token-" + scope.type + "-" + scope.value;
}

token::ScopingGetter TaskManagerClient::Getter() {
  return [](const token::Scope& scope) -> token::Getter {
    // The scope is captured by value; context and logger are ignored, and fn always receives the
    // same secret for that scope.
    return [scope](const core::Context&, const logcore::Logger&, const token::Fn& fn) {
      return fn(core::Secret(TokenFor(scope)));
    };
  };
}

TaskManagerClient::TaskManagerClient(TaskManagerClientOptions options)
    : server(ServerOptions(options)), tm(server, options.tm) {
  httpcx::ClientBuilder b = httpcx::ClientBuilder(clocking::Real())
                                .WithAuthMiddleware(mwauth::New(Getter()(token::RootScope())));
  if (options.retries) {
    auto r = std::make_shared<mwrepeat::Options>();
    // Three tries, each 1 ms apart; delay_func makes a fresh delay function that gives that
    // millisecond every time.
    r->max_tries = 3;
    r->delay_func = [] {
      return [] { return std::chrono::nanoseconds(std::chrono::milliseconds(1)); };
    };
    b = b.WithRepeatOptions(r);
  }
  http = b.Build();
  auto base = urlx::Parse(server.Url());
  v2 = tmc::NewRootLink(*base, http)->Get().v2->Get();
}

}  // namespace cloudfake
