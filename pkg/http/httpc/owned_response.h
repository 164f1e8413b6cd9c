// OwnedResponse: a response that releases its body when it goes out of scope, so that no path
// out of a call (an early return on a refused status, a failed read) leaves a transfer open.
//   auto sent = client.Do(req);
//   if (!sent.ok()) return sent.error();
//   httpc::OwnedResponse resp(std::move(*sent));
//   if (resp->status != 200) return Refused(*resp);   // the body is released here too
//   auto text = httpc::ReadAllLimited(*resp->body, kLimit);
// Releasing reads a short rest of the body (declared at most kDrainOnRelease bytes) so that the
// connection can carry the next request, then closes it; a longer rest ends the transfer.
#pragma once

#include <cstddef>

#include "pkg/http/httpc/request.h"

namespace httpc {

// The longest declared body that is read to its end rather than cut off when released.
inline constexpr size_t kDrainOnRelease = 2048;

// Reads the body of `resp` to its end when its declared length is at most kDrainOnRelease,
// then closes it. Failures are dropped: the body is done with, and a failed read costs at most
// the connection.
void Release(Response& resp);

class OwnedResponse {
 public:
  OwnedResponse() = default;
  explicit OwnedResponse(ResponsePtr resp) : resp_(std::move(resp)) {}
  OwnedResponse(OwnedResponse&& other) noexcept = default;
  OwnedResponse& operator=(OwnedResponse&& other) noexcept;
  OwnedResponse(const OwnedResponse&) = delete;
  OwnedResponse& operator=(const OwnedResponse&) = delete;
  ~OwnedResponse();

  Response& operator*() const { return *resp_; }
  Response* operator->() const { return resp_.get(); }
  explicit operator bool() const { return resp_ != nullptr; }

  // Hands the response on with its body open: the taker closes it.
  ResponsePtr Take() { return std::move(resp_); }

 private:
  ResponsePtr resp_;
};

}  // namespace httpc
