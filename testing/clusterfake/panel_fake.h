// Panel: the cluster's administration panel served by an httpfake::Server. It logs users in
// with a session cookie and checks the session on every other call; it serves the resources
// of PanelResources, and a test can answer any route itself with Route.
//
//   httpfake::Server server;
//   clusterfake::Panel panel(server);                  // POST /api/v2/login
//   panel.resources().SetComputeStatus("warning");      // GET /api/v2/compute/cluster/
//   panel.Route("GET", "/api/v2/compute/cluster/", [&](server::Request& r) { ... });
//   panel.Inject("GET", "/api/v2/compute/cluster/", {httpfake::Reply::Status(401)});
//   ... call the panel at panel.Url() ...
//   EXPECT_EQ(panel.Logins(), 1u);
//
// A login with the configured user's name and password is answered 200 with a new session
// "sess-<n>" in the cookie session0 (and a second cookie "panel-lang"); anything else 401. A
// route answers 401 unless the request carries X-Session-Id "0", X-Requested-With
// "XMLHttpRequest" and exactly one Cookie header whose session0 and sessionf are one valid
// session. Injected replies answer the next requests of their method and path before anything
// else (for the login too). A route added with Route wins over the built-in resources, which
// answer (as the server's Fallback) the requests that no route takes: do not set another
// Fallback on the panel's server.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "pkg/http/server/handler.h"
#include "testing/clusterfake/panel_resources.h"
#include "testing/httpfake/fake_server.h"

namespace clusterfake {

class Panel {
 public:
  struct User {
    std::string username = "panel-admin";
    std::string password = "panel-password";
  };

  explicit Panel(httpfake::Server& server);

  // "http://127.0.0.1:<port>/".
  std::string Url() const;

  void SetUser(User user);
  // Login answers wait this long (real time), so that concurrent requests overlap.
  void SetLoginDelay(std::chrono::milliseconds delay);
  // Every session issued so far is refused from now on.
  void RevokeSessions();
  void Inject(const std::string& method, const std::string& path,
              std::vector<httpfake::Reply> replies);
  // Serves a route that needs a valid session.
  void Route(const std::string& method, const std::string& pattern, server::Handler handler);
  // The built-in resources and their state.
  PanelResources& resources();

  // Login requests received, answered or not; their bodies and Cookie headers.
  size_t Logins() const;
  std::vector<std::string> LoginBodies() const;
  std::vector<std::string> LoginCookies() const;
  // Sessions issued, in order.
  std::vector<std::string> Sessions() const;

  static server::Response Json(int status, const nlohmann::json& body);

 private:
  struct State;
  std::shared_ptr<State> state_;
  httpfake::Server& server_;
};

}  // namespace clusterfake
