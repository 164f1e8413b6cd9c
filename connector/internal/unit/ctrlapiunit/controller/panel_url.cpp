#include "connector/internal/unit/ctrlapiunit/controller/panel_url.h"

#include "connector/internal/api/requests.h"

namespace controller {

core::Result<std::string> NormalizeSelfServicePanelURL(const std::string& text) {
  if (core::Error err = api::ValidateWebURL(text, "self-service panel url")) return err;
  std::string out = text;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace controller
