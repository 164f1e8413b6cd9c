// The stages of an HTTP client: a Sender sends one request and returns one response or an
// error; a Middleware wraps the next Sender into a new one.
#pragma once

#include <functional>
#include <vector>

#include "pkg/core/result.h"
#include "pkg/http/httpc/request.h"

namespace httpc {

using Sender = std::function<core::Result<ResponsePtr>(const Request&)>;
using MiddlewareFunc = std::function<Sender(Sender)>;

// Wraps `last` in the middlewares; the first of the list becomes the outermost stage.
Sender Chain(const std::vector<MiddlewareFunc>& middlewares, Sender last);

}  // namespace httpc
