/*
 * Wraps one action request into a Call to <resource>/<id>/action whose body nests the caller's
 * body under the action name, sends it through the service client, and prefixes any failure with
 * the action and the id.
 */
#include "connector/internal/openstack/sdi/post_action.h"

#include <nlohmann/json.hpp>

#include "pkg/strx/strx.h"

namespace sdi {

core::Error postAction(const ServiceClient& client, const std::string& resource,
                       const std::string& resource_id, const std::string& action,
                       const nlohmann::json& body, nlohmann::json* response) {
  Call call = Call::WithBody("POST", {resource, resource_id, "action"},
                             nlohmann::json{{action, body}}, {200, 201, 202});
  // Without a response target the answer body is drained unread on an accepted status, so only a
  // refused answer is read, for the status error.
  call.discard_answer = response == nullptr;
  core::Error err;
  if (response) {
    auto j = client.DoJSON(call);
    if (j.ok()) {
      *response = std::move(*j);
    } else {
      err = j.error();
    }
  } else {
    err = client.Do(call).error();
  }
  if (!err) return {};
  // The wrapped error keeps the status error as its cause, so callers can still ask for the
  // status.
  return core::Wrap(err, "failed to do custom action " + strx::Quote(action) +
                             " with resource-id " + strx::Quote(resource_id));
}

}  // namespace sdi
