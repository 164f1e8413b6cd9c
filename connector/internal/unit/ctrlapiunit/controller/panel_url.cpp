#include "connector/internal/unit/ctrlapiunit/controller/panel_url.h"

#include "connector/internal/api/requests.h"

namespace controller {

core::Result<std::string> NormalizeSelfServicePanelURL(const std::string& url) {
  if (core::Error err = api::validateURLOf("self-service panel url", url)) return err;
  std::string out = url;
  while (!out.empty() && out.back() == '/') out.pop_back();
  // "http://" alone has no host and was refused above; a host is left after the slashes.
  return out;
}

}  // namespace controller
