// ServiceGate: what every fake cloud service does before its own answer: scripted replies
// first, then the bearer-token check of the cloud's APIs.
//
//   cloudfake::ServiceGate gate(/*check_tokens=*/true);
//   server.Handle("GET", "/items/{id}", [&](server::Request& req) {
//     if (auto refused = gate.Pass(req)) return *refused;
//     ... the service's own answer ...
//   });
//
// Queued replies answer the next requests, one each (status, headers and body; faults and
// delays of a reply are not played). With the check on, a request without a bearer token, or
// with one refused by RefuseToken, is answered 401.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/http/server/request.h"
#include "pkg/http/server/response.h"
#include "testing/httpfake/reply.h"

namespace cloudfake {

class ServiceGate {
 public:
  explicit ServiceGate(bool check_tokens) : check_tokens_(check_tokens) {}

  void Queue(std::vector<httpfake::Reply> replies);
  // Answers 401 to requests that carry this bearer token.
  void RefuseToken(std::string token);

  // The queued or refusing answer to `req`, or nothing when the service answers it itself.
  std::optional<server::Response> Pass(const server::Request& req);

  // The bearer tokens of the requests that reached the check, in order ("" for none).
  std::vector<std::string> Tokens() const;

  static server::Response JSON(int status, std::string body);

 private:
  const bool check_tokens_;
  mutable std::mutex mu_;
  std::deque<httpfake::Reply> queued_;
  std::set<std::string> refused_;
  std::vector<std::string> tokens_;
};

}  // namespace cloudfake
