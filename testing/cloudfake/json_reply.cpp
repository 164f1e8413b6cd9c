/*
 * Builds the JSON answers of the fakes: a raw body with the JSON content type, or a domain error
 * object made from three strings.
 */
#include "testing/cloudfake/json_reply.h"

#include <nlohmann/json.hpp>

namespace cloudfake {

server::Response JsonResponse(int status, std::string body) {
  server::Response resp;
  resp.status = status;
  resp.headers.Set("Content-Type", "application/json");
  resp.body = std::move(body);
  return resp;
}

server::Response DomainErrorResponse(int status, const std::string& domain, const std::string& code,
                                     const std::string& message) {
  // ordered_json keeps the keys in the order domain, code, message in the dumped body.
  nlohmann::ordered_json body = {{"domain", domain}, {"code", code}, {"message", message}};
  return JsonResponse(status, body.dump());
}

}  // namespace cloudfake
