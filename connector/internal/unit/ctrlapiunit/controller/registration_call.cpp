/*
 * Derives the registration-call client from a builder that repeats requests by copying its repeat
 * options and narrowing them: at most kRegistrationCallTries tries, each try's time-out capped at
 * client_timeout, each back-off capped at kRegistrationCallBackOff, and the builder's time-out
 * widened to RegistrationCallBound.
 */
#include "connector/internal/unit/ctrlapiunit/controller/registration_call.h"

#include <algorithm>
#include <memory>

#include "pkg/http/httpc/mwrepeat/mwrepeat.h"

namespace controller {

httpcx::ClientBuilder RegistrationCallClient(const httpcx::ClientBuilder& hcb,
                                             clocking::Duration client_timeout) {
  const std::shared_ptr<const mwrepeat::Options>& inner = hcb.repeat_options();
  if (!inner) return hcb.WithTimeout(client_timeout);  // one try
  httpcx::ClientBuilder b = hcb.WithTimeout(RegistrationCallBound(client_timeout));
  auto o = std::make_shared<mwrepeat::Options>(*inner);
  // A non-positive count takes the full three; 5 becomes 3, and 2 stays 2.
  o->max_tries =
      o->max_tries > 0 ? std::min(o->max_tries, kRegistrationCallTries) : kRegistrationCallTries;
  o->overall_timeout = mwrepeat::Duration(0);
  auto timeouts = o->timeout_func ? o->timeout_func : mwrepeat::DefaultExponentialRequestTimeout;
  // Each try's time-out is its generated value or client_timeout, whichever is smaller.
  o->timeout_func = [timeouts, client_timeout](const httpc::Request& req) {
    mwrepeat::DurationGenerator next = timeouts(req);
    return [next, client_timeout] { return std::min<mwrepeat::Duration>(next(), client_timeout); };
  };
  // Without a back-off of its own the retries wait 1 s, then 2 s: within the cap.
  if (o->delay_func) {
    o->delay_func = [delays = o->delay_func] {
      mwrepeat::DurationGenerator next = delays();
      return [next] { return std::min<mwrepeat::Duration>(next(), kRegistrationCallBackOff); };
    };
  }
  return b.WithRepeatOptions(std::move(o));
}

clocking::Duration RegistrationCallBound(clocking::Duration client_timeout) {
  // With client_timeout 10 s: 3 × 10 s + 2 × 2 s = 34 s.
  return kRegistrationCallTries * client_timeout +
         (kRegistrationCallTries - 1) * clocking::Duration(kRegistrationCallBackOff);
}

}  // namespace controller
