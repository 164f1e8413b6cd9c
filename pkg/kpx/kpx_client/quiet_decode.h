// Decoding of the panel's answers without the parser's excerpt of the body in the error: the
// answers of this client carry tokens, and a malformed one must not put them into an error
// text or a log line.
#pragma once

#include <functional>
#include <string_view>

#include "pkg/clients/json_client/decode.h"
#include "pkg/core/error.h"

namespace kpx_client {

// Decodes an answer's body into the caller's record.
using Target = std::function<core::Error(std::string_view body)>;

// `err` with its text cut before the parser's "; last read: '...'" excerpt, if it has one.
core::Error WithoutExcerpt(const core::Error& err);

// Decodes the body into `*record`, which must outlive the call.
template <class T>
Target QuietInto(T* record) {
  return
      [record](std::string_view body) { return WithoutExcerpt(json_client::Decode(body, record)); };
}

}  // namespace kpx_client
