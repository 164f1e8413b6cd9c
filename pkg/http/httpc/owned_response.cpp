/*
 * Releases a response body by reading a short declared rest, then closing it; OwnedResponse does
 * this when it is destroyed or replaced.
 */
#include "pkg/http/httpc/owned_response.h"

#include "pkg/ignoring/ignoring.h"

namespace httpc {

void Release(Response& resp) {
  if (!resp.body) return;
  // An undeclared length (-1) or one over 2048 bytes skips the read; the close runs either way.
  if (resp.content_length >= 0 && resp.content_length <= static_cast<int64_t>(kDrainOnRelease)) {
    ignoring::Drop(Drain(*resp.body), "only the connection is at stake, and closing ends it");
  }
  ignoring::Drop(resp.body->Close(), "the body is done with; closing only frees what it holds");
}

OwnedResponse& OwnedResponse::operator=(OwnedResponse&& other) noexcept {
  if (this != &other) {
    // The held response is released before the other one is taken, so replacing an OwnedResponse
    // leaves no body open.
    if (resp_) Release(*resp_);
    resp_ = std::move(other.resp_);
  }
  return *this;
}

OwnedResponse::~OwnedResponse() {
  if (resp_) Release(*resp_);
}

}  // namespace httpc
