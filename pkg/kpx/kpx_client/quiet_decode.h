// Decoding of the panel's answers without the parser's excerpt of the body in the error: the
// answers of this client carry tokens, and a malformed one must not put them into an error
// text or a log line.
#pragma once

#include <string_view>
#include <utility>

#include "pkg/clients/http_client/http_client.h"
#include "pkg/core/error.h"
#include "pkg/json_converter/parse.h"
#include "pkg/kpx/kpx_client/client.h"
#include "pkg/kpx/kpx_client/record_fields.h"

namespace kpx_client {

// `err` with its text cut before the parser's "; last read: '...'" excerpt, if it has one.
core::Error WithoutExcerpt(const core::Error& err);

// Decodes an answer's body (held to the size the client buffers and to json_converter's depth)
// into `*record` by its field table; a JSON null leaves the record as it was. Errors name the
// key path and the kind of value, never the value of a text.
template <class T>
core::Error DecodeAnswer(std::string_view body, T* record) {
  auto parsed = json_converter::Parse(
      body, {.max_bytes = http_client::kMaxBufferedBody, .max_depth = json_converter::kMaxDepth});
  if (!parsed.ok()) return parsed.error();
  if (parsed->is_null()) return {};
  auto value = jsonrec::Decode<T>(*parsed);
  if (!value.ok()) return value.error();
  *record = std::move(*value);
  return {};
}

// Decodes the body into `*record`, which must outlive the call.
template <class T>
Target QuietInto(T* record) {
  return [record](std::string_view body) { return WithoutExcerpt(DecodeAnswer(body, record)); };
}

}  // namespace kpx_client
