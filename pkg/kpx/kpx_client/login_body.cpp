#include "pkg/kpx/kpx_client/login_body.h"

#include <nlohmann/json.hpp>

#include "pkg/json_converter/quote.h"

namespace kpx_client {

const core::Error kLoginBodyInvalid =
    core::New("failed to marshal login request: invalid text in the login body");

core::Result<core::Secret> EncodeLoginRequest(const KPXLoginRequest& req) {
  std::string head, tail;
  try {
    // The members around the password, as the JSON library writes them.
    head = "{\"username\":" + nlohmann::json(req.username).dump() + ",\"password\":";
    if (req.domain) tail += ",\"domain\":" + nlohmann::json(*req.domain).dump();
    if (req.project) tail += ",\"project\":" + nlohmann::json(*req.project).dump();
    tail += "}";
  } catch (const std::exception&) {
    // The library's message may quote the offending bytes; it stays out of the error.
    return kLoginBodyInvalid;
  }
  auto body = json_converter::SecretWithQuoted(head, req.password.Reveal(), tail);
  if (!body) return kLoginBodyInvalid;
  return std::move(*body);
}

}  // namespace kpx_client
