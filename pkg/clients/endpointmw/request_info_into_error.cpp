#include "pkg/clients/endpointmw/request_info_into_error.h"

#include "pkg/errorx/errorx.h"
#include "pkg/urlx/redact.h"

namespace endpointmw {

endpoint::Job RequestInfoIntoError(endpoint::Job job) {
  return [job = std::move(job)](endpoint::RequestProducer produce,
                                endpoint::ResponseConsumer consume) {
    endpoint::ResponseConsumer wrapped = [consume = std::move(consume)](const core::Context& ctx,
                                                                        httpc::Response& resp) {
      return errorx::WithMessagef(consume(ctx, resp), "request {} {} failed", resp.request.method,
                                  urlx::Redacted(resp.request.url));
    };
    return job(std::move(produce), std::move(wrapped));
  };
}

}  // namespace endpointmw
