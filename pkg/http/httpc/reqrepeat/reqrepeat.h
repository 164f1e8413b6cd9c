// How a retried request gets its body again, and the request ids of its tries.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/core/result.h"
#include "pkg/http/httpc/request.h"
#include "pkg/ignoring/ignoring.h"
#include "pkg/logcore/field.h"

namespace reqrepeat {

using BodyGetFunc = std::function<core::Result<httpc::BodyPtr>()>;
using CloseFunc = std::function<core::Error()>;

struct Hooked {
  httpc::Request request;
  BodyGetFunc get;  // empty: the body cannot be had again
  CloseFunc close;
};
// Runs a close function (when set) as it goes out of scope; its error is dropped.
class CloseGuard {
 public:
  explicit CloseGuard(CloseFunc f) : f_(std::move(f)) {}
  ~CloseGuard() {
    if (f_) ignoring::Drop(f_(), "a guard going out of scope has no one to report it to");
  }
  CloseGuard(const CloseGuard&) = delete;
  CloseGuard& operator=(const CloseGuard&) = delete;

 private:
  CloseFunc f_;
};

using BodyHook = std::function<core::Result<Hooked>(const httpc::Request&)>;

// No body: nothing to get again. A body with a copy function: a getter over it. Otherwise the
// decision of `next`.
BodyHook DefaultBodyHook(BodyHook next);
// Refuses: a body without a copy function cannot be retried.
core::Result<Hooked> NoBodyHook(const httpc::Request& req);
core::Result<httpc::BodyPtr> NopBodyGetFunc();
core::Error NopCloseFunc();

std::string OriginalRequestID(const std::string& id, int index);
// The id, the separator and the index in decimal.
std::function<std::string(const std::string&, int)> JoinRequestIDWithWithAttempt(char sep);

// "request-id" from X-Request-ID when present, otherwise "method" and "url" (its password
// masked, and a URL a peer named masked as its words).
std::vector<logcore::Field> AppendRequestFields(std::vector<logcore::Field> fields,
                                                const httpc::Request& req);

}  // namespace reqrepeat
