// Panel: the cluster's administration panel served by an httpfake::Server (plain HTTP, or
// HTTPS when the server was made with tls; both panel clients of the daemon talk to it). It
// logs users in and checks the session on every other call; it serves the resources of
// PanelResources, and a test can answer any route itself with Route.
//
//   httpfake::Server server;
//   clusterfake::Panel panel(server);                  // POST /api/v2/login
//   panel.resources().SetComputeStatus("warning");      // GET /api/v2/compute/cluster/
//   panel.Route("GET", "/api/v2/compute/cluster/", [&](server::Request& r) { ... });
//   panel.Inject("GET", "/api/v2/compute/cluster/", {httpfake::Reply::Status(401)});
//   ... call the panel at panel.Url() ...
//   EXPECT_EQ(panel.Logins(), 1u);
//
// Login: a JSON object with the configured user's name and password is answered 200 with the
// user's record (its "scoped_token" is "scoped-<n>") and a new session "sess-<n>" in the
// cookie session0, besides a second cookie "panel-lang"; wrong credentials 401, a body that is
// no JSON object 400, both in the panel's error form {"error":{"message"}}.
// Session rules of every other route (401 in the same form otherwise): X-Session-Id "0",
// X-Requested-With "XMLHttpRequest" and exactly one Cookie header whose session0 and sessionf
// are one live session (other cookies, such as "session", may come along); an X-Auth-Token,
// when sent, must be the scoped token of that same login.
// The panel is the stateful-fake base of its server (stateful_fake.h): injected replies answer
// the next requests of their method and path before anything else (for the login too). A
// route added with Route wins over the built-in resources, which answer (as the server's
// Fallback) the requests that no route takes: do not set another Fallback on the panel's
// server.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "pkg/http/server/handler.h"
#include "testing/clusterfake/panel_resources.h"
#include "testing/clusterfake/stateful_fake.h"
#include "testing/httpfake/fake_server.h"

namespace clusterfake {

class Panel : public StatefulFake {
 public:
  struct User {
    std::string username = "panel-admin";
    std::string password = "panel-password";
  };

  explicit Panel(httpfake::Server& server);
  // A panel over HTTPS on a server of its own (a certificate from a new CA: server().CaPem()).
  struct Https {};
  explicit Panel(Https);
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  // "http://127.0.0.1:<port>/" (https with a TLS server).
  std::string Url() const;

  void SetUser(User user);
  // Login answers wait this long (real time), so that concurrent requests overlap.
  void SetLoginDelay(std::chrono::milliseconds delay);
  // Every session issued so far is refused from now on.
  void RevokeSessions();
  // The built-in resources and their state.
  PanelResources& resources() const;

  // Login requests received, answered or not; their bodies and Cookie headers.
  size_t Logins() const;
  std::vector<std::string> LoginBodies() const;
  std::vector<std::string> LoginCookies() const;
  // Sessions issued, in order, and the scoped tokens of the same logins.
  std::vector<std::string> Sessions() const;
  std::vector<std::string> ScopedTokens() const;
  // The requests received that change something: neither a GET nor the login.
  std::vector<httpfake::Recorded> Writes() const;

  // The login route (kept in the log: Log("POST", kLoginPath)).
  static constexpr const char* kLoginPath = "/api/v2/login";

 private:
  explicit Panel(std::unique_ptr<httpfake::Server> own);
  void Serve();

  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<httpfake::Server> own_server_;  // with Https only
};

}  // namespace clusterfake
