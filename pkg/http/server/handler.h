// Handlers and middlewares of the HTTP server.
#pragma once

#include <functional>
#include <vector>

#include "pkg/http/server/request.h"
#include "pkg/http/server/response.h"

namespace server {

// Answers one request. It may block (it runs on a worker thread) and should end promptly
// when req.ctx ends. A handler may change the request (middlewares add headers or context
// values before they call the next handler). An exception escaping it is answered with 500.
using Handler = std::function<Response(Request& req)>;

// Wraps a handler: the returned handler usually does something around a call of `next`.
using Middleware = std::function<Handler(Handler next)>;

// Wraps `handler` in `middlewares`, the first one outermost.
Handler Chain(const std::vector<Middleware>& middlewares, Handler handler);

}  // namespace server
