// Targets of REST calls: a caller's record decoded from the reply body.
#pragma once

#include "pkg/clients/json_client/decode.h"
#include "pkg/clients/rest_client/rest_client.h"

namespace rest_client {

// Decodes the body into `*record` (json_client::Decode); the record must outlive the call.
template <class T>
Target Into(T* record) {
  return [record](std::string_view body) { return json_client::Decode(body, record); };
}

}  // namespace rest_client
