#include "pkg/http/httpc/middleware.h"

namespace httpc {

Sender Chain(const std::vector<MiddlewareFunc>& middlewares, Sender last) {
  Sender s = std::move(last);
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    if (*it) s = (*it)(std::move(s));
  }
  return s;
}

}  // namespace httpc
