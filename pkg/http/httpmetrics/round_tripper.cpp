/*
 * Builds a client middleware that wraps each outbound send. It derives request attributes when a
 * getter is given, opens a metrics tracker, calls the next sender, and then finishes the tracker
 * with an error outcome or with the response status.
 */
#include "pkg/http/httpmetrics/round_tripper.h"

namespace httpmetrics {

RoundTripperWrapper NewRoundTripperWrapper(std::shared_ptr<Metrics> metrics,
                                           RoundTripperWrapperOptions options) {
  return [metrics, get = std::move(options.get_request_attributes)](httpc::Sender next) {
    return httpc::Sender([metrics, get, next = std::move(next)](
                             const httpc::Request& req) -> core::Result<httpc::ResponsePtr> {
      RequestAttributes attrs = get ? get(req) : RequestAttributes{};
      Metrics::Tracker t = metrics->Begin(attrs, req.method);
      // A thrown fault leaves the tracker unfinished: its destructor counts "(panic)".
      core::Result<httpc::ResponsePtr> res = next(req);
      if (!res.ok()) {
        t.Finish(Outcome::kError, 0);
      } else {
        // A successful result that holds a null response is counted with status 0.
        t.Finish(Outcome::kStatus, *res ? (*res)->status : 0);
      }
      return res;
    });
  };
}

}  // namespace httpmetrics
