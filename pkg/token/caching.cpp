/*
 * Wraps a getter so its callers share one token: a shared lock reads the cache, and only a caller
 * that finds it empty takes the exclusive lock, rechecks and asks the inner getter, whose callback
 * stores the issued token. The work then runs unlocked with the caller's copy.
 */
#include "pkg/token/caching.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "pkg/token/expired.h"

namespace token {
namespace {

struct Cache {
  std::shared_mutex mu;
  core::Secret token;  // empty: none
};

}  // namespace

Getter WithCaching(Getter getter) {
  auto cache = std::make_shared<Cache>();
  return [getter = std::move(getter), cache](const core::Context& ctx, const logcore::Logger& log,
                                             const Fn& fn) -> core::Error {
    core::Secret tok;
    {
      std::shared_lock lock(cache->mu);
      tok = cache->token;
    }
    if (tok.empty()) {
      std::unique_lock lock(cache->mu);
      if (cache->token.empty()) {
        core::Error err = getter(ctx, log, [&](const core::Secret& issued) {
          cache->token = issued;
          return core::Error();
        });
        if (err) return err;
      }
      tok = cache->token;
    }
    core::Error res = fn(tok);
    if (!IsExpired(res)) return res;
    {
      std::unique_lock lock(cache->mu);
      // Comparing with tok keeps a token another caller stored after this one was refused.
      if (cache->token == tok) cache->token = core::Secret();
    }
    return Cause(res);
  };
}

}  // namespace token
