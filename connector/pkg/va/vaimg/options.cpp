/*
 * Each With function returns an Option that captures its argument and, when applied to an options
 * struct, overwrites just that one field, so applying two options for the same field leaves the
 * value of the later one.
 */
#include "connector/pkg/va/vaimg/options.h"

#include <utility>

namespace vaimg {

Option WithHTTPClient(httpc::Client client) {
  return [client = std::move(client)](options& o) { o.http_client = client; };
}

Option WithImageHTTPClient(httpc::Client client) {
  return [client = std::move(client)](options& o) { o.image_http_client = client; };
}

Option WithProject(std::string project_id) {
  return [project_id = std::move(project_id)](options& o) { o.project = project_id; };
}

Option WithUploadTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](options& o) { o.upload_timeout = timeout; };
}

Option WithClock(clocking::Clock* clock) {
  // Only the raw pointer is stored; nothing here takes ownership of the clock.
  return [clock](options& o) { o.clock = clock; };
}

Option WithInsecureHTTP(bool insecure) {
  return [insecure](options& o) { o.insecure_http = insecure; };
}

Option WithUploadImages(UploadImagesFunc open) {
  return [open = std::move(open)](options& o) { o.upload_images = open; };
}

}  // namespace vaimg
