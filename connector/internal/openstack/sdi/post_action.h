// postAction: one server-style action request, POST <base>/<resource>/<id>/action with the
// body {"<action>": <body>}.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "connector/internal/openstack/sdi/service_client.h"
#include "pkg/core/error.h"

namespace sdi {

// Accepts 200, 201 and 202; decodes the answer into `response` when it is given. Fails with
// "failed to do custom action %q with resource-id %q: <cause>".
core::Error postAction(const ServiceClient& client, const std::string& resource,
                       const std::string& resource_id, const std::string& action,
                       const nlohmann::json& body, nlohmann::json* response);

}  // namespace sdi
