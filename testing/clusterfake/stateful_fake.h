// StatefulFake: what the stateful service fakes of the cluster share on their server: routes
// behind an access check (a token, a session), replies a test puts in front of them, the log
// of the requests the routes took, and JSON answers. Keystone is one on its server and lends
// its routes to the services that share that server (Nova, Neutron, Cinder, Glance); the panel
// is one on its own server.
//
//   clusterfake::StatefulFake fake(server);
//   fake.SetCheck([](const server::Request& r) -> std::optional<server::Response> {
//     if (r.headers.Get("X-Auth-Token") == "ok") return std::nullopt;
//     return clusterfake::StatefulFake::Json(401, {{"error", "no"}});
//   });
//   fake.OpenRoute("POST", "/login", login);       // not checked
//   fake.Route("GET", "/items/{id}", get);         // checked
//   fake.Inject("GET", "/items/1", {httpfake::Reply::Status(503)});
//   fake.Record("POST", "/login");
//   ... run the client ...
//   EXPECT_EQ(fake.Log("POST", "/login").size(), 1u);
//
// A request of a route is answered, in this order: by the next reply injected for its method
// and decoded path (played as the server plays scripted replies: delay, faults, stalls), by
// the check's refusal, by the route's handler. The fallback (the requests no route takes)
// follows the same order. The requests of the routes named with Record are logged with how
// they were answered (the server itself records every request, without that).
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/http/server/handler.h"
#include "testing/httpfake/fake_server.h"

namespace clusterfake {

class StatefulFake {
 public:
  // The refusal of a request that may not be served; none when it may.
  using Check = std::function<std::optional<server::Response>(const server::Request&)>;

  enum class Outcome { kInjected, kRefused, kServed };
  // One request that a route (or the fallback, pattern "") took.
  struct Logged {
    std::string method;
    std::string pattern;
    std::string path;   // decoded
    std::string query;  // raw
    server::Headers headers;
    std::string body;
    Outcome outcome = Outcome::kServed;
  };

  // Serves on `server`, which must outlive the routes' use; no check until SetCheck.
  explicit StatefulFake(httpfake::Server& server);

  httpfake::Server& server() const { return *server_; }

  void SetCheck(Check check);
  // A route that needs the check's consent; replaces an earlier one of the same method and
  // pattern.
  void Route(const std::string& method, const std::string& pattern, server::Handler handler);
  // A route that everybody may call (a login).
  void OpenRoute(const std::string& method, const std::string& pattern, server::Handler handler);
  // Answers the checked requests that no route takes (the server's fallback: the fake owns it).
  void Fallback(server::Handler handler);

  // Replies for the next requests of `method` and the decoded `path`, in order, before any
  // other handling (also before the check).
  void Inject(const std::string& method, const std::string& path,
              std::vector<httpfake::Reply> replies);

  // Keeps the requests of the route of `method` and `pattern` in the log from now on.
  void Record(const std::string& method, const std::string& pattern);
  // The requests that the route of `method` and `pattern` took while recorded, in order.
  std::vector<Logged> Log(std::string_view method, std::string_view pattern) const;

  // A JSON answer: the status, "Content-Type: application/json" and the body.
  static server::Response Json(int status, const nlohmann::json& body);

 private:
  struct State;
  std::shared_ptr<State> state_;
  httpfake::Server* server_;
};

}  // namespace clusterfake
