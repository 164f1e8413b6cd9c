// KpxPanel: the identity-provider side of the cluster's administration panel, served over HTTPS
// on a loopback port that the OS picks. It holds domains and their OpenID Connect identity
// providers (with their mapping rules) in memory and answers the panel's routes:
//
//   POST  /api/v2/login                    credentials -> login answer with "scoped_token",
//                                          cookie session0; 401 {"error":{"message"}} otherwise
//   GET   /api/v2/domains                  {"data":[domain...]}
//   GET   /api/v2/domains/{d}/idp/         {"data":[idp...]} in creation order
//   POST  /api/v2/domains/{d}/idp/         creates an IdP from the body, answers it (201)
//   GET   /api/v2/domains/{d}/idp/{i}      one IdP
//   PATCH /api/v2/domains/{d}/idp/{i}/     merges the body's keys into the IdP, answers it
//
// Every route but the login needs the session of a login: X-Auth-Token equal to its scoped
// token, the cookies session0, sessionf and session all holding its session value, and the
// headers X-Requested-With "XMLHttpRequest", X-Session-Id "0" and Accept
// "application/json, text/plain, */*"; without them it answers 401.
//
//   clusterfake::KpxPanel panel;
//   std::string d = panel.AddDomain("partner");
//   panel.AddIdp(d, {{"name", "sso"}, {"issuer", "https://idp.example"}});
//   ... client against panel.Address() with port panel.Port(), trusting panel.CaPem() ...
//   EXPECT_EQ(panel.Writes().size(), 0u);
//
// Answers do not carry the client secret; Idp() shows what the panel stores, secret included.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/httpfake/fake_server.h"

namespace clusterfake {

class KpxPanel {
 public:
  struct Options {
    std::string username = "kpx-admin";
    std::string password = "kpx-password";
    // The CA that signs the panel's certificate; a new one when unset.
    std::shared_ptr<const httpfake::TestCa> ca;
  };

  KpxPanel();
  explicit KpxPanel(Options options);
  ~KpxPanel();
  KpxPanel(const KpxPanel&) = delete;
  KpxPanel& operator=(const KpxPanel&) = delete;

  // "https://127.0.0.1": the cluster address without a port.
  std::string Address() const;
  int Port() const;
  // The PEM certificate of the CA that signed the panel's certificate.
  std::string CaPem() const;

  // Adds a domain; returns its id.
  std::string AddDomain(const std::string& name);
  // Adds an IdP to a domain as if created through the API (keys of `idp` stored as given);
  // returns its id. Throws std::logic_error for an unknown domain.
  std::string AddIdp(const std::string& domain_id, const nlohmann::ordered_json& idp);
  // The stored IdP (secret included), or nullopt.
  std::optional<nlohmann::ordered_json> Idp(const std::string& domain_id,
                                            const std::string& idp_id) const;
  // The domain's stored IdPs in creation order.
  std::vector<nlohmann::ordered_json> Idps(const std::string& domain_id) const;

  // The next request of `method` on exactly `path` gets `reply` instead of its answer (the
  // login too); several calls queue replies in order.
  void FailNext(const std::string& method, const std::string& path, httpfake::Reply reply);

  // The scoped tokens and session values of the logins so far, in order.
  std::vector<std::string> ScopedTokens() const;
  std::vector<std::string> Sessions() const;

  // Every request received, in order (method, path, body...), and those that are not reads
  // (neither GET nor the login).
  std::vector<httpfake::Recorded> Requests() const;
  std::vector<httpfake::Recorded> Writes() const;
  void ClearRequests();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<httpfake::Server> server_;
};

}  // namespace clusterfake
