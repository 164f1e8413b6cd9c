/*
 * Chain wraps from the last middleware to the first, so the first one ends outermost and sees each
 * request first.
 */
#include "pkg/http/server/handler.h"

namespace server {

Handler Chain(const std::vector<Middleware>& middlewares, Handler handler) {
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    handler = (*it)(std::move(handler));
  }
  return handler;
}

}  // namespace server
