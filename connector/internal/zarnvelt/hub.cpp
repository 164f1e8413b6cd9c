#include "connector/internal/zarnvelt/hub.h"

namespace zarnvelt {

const prometheus::API& hub::Prometheus() const {
  std::call_once(prom_once_, [this] { prom_.emplace(new_prom_()); });
  return *prom_;
}

const webcp::API& hub::WebCP() const {
  std::call_once(webcp_once_, [this] { webcp_.emplace(new_webcp_()); });
  return *webcp_;
}

std::shared_ptr<Hub> hub::WithOpenstack(std::shared_ptr<openstack::Hub> os) const {
  return std::make_shared<hub>(std::move(os), new_prom_, new_webcp_);
}

}  // namespace zarnvelt
