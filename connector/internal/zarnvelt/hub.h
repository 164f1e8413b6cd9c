// Hub: the single access point to the cluster's three services. The OpenStack hub is made (and
// logged in) before the hub; the Prometheus and panel clients are made on first use, once per
// hub, so a panel that is down shows only when a unit needs it.
//
//   auto hub = std::make_shared<zarnvelt::hub>(os, new_prom, new_webcp);
//   auto quotas = hub->WebCP().Domains().Domain(id).Quotas().Get(ctx);  // first use: made now
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "connector/internal/openstack/hub.h"
#include "connector/internal/webcp/links.h"
#include "pkg/clients/prometheus/api.h"

namespace zarnvelt {

// Make a client; they send nothing and cannot fail (problems show at the first request).
using PrometheusConstructor = std::function<prometheus::API()>;
using WebCPConstructor = std::function<webcp::API()>;

class Hub {
 public:
  virtual ~Hub() = default;

  // Always the same OpenStack hub.
  virtual std::shared_ptr<openstack::Hub> Openstack() const = 0;
  // Made on the first call; every caller, also concurrent ones, gets that one client, which
  // lives as long as the hub.
  virtual const prometheus::API& Prometheus() const = 0;
  // As Prometheus. The panel session is made at the client's first request.
  virtual const webcp::API& WebCP() const = 0;
  // A hub over `os` with the same constructors and caches of its own: its first Prometheus or
  // WebCP call makes new clients (for the panel: with a login of its own).
  virtual std::shared_ptr<Hub> WithOpenstack(std::shared_ptr<openstack::Hub> os) const = 0;
};

// The only implementation of Hub.
class hub final : public Hub {
 public:
  hub(std::shared_ptr<openstack::Hub> os, PrometheusConstructor new_prom,
      WebCPConstructor new_webcp)
      : os_(std::move(os)), new_prom_(std::move(new_prom)), new_webcp_(std::move(new_webcp)) {}

  std::shared_ptr<openstack::Hub> Openstack() const override { return os_; }
  const prometheus::API& Prometheus() const override;
  const webcp::API& WebCP() const override;
  std::shared_ptr<Hub> WithOpenstack(std::shared_ptr<openstack::Hub> os) const override;

 private:
  std::shared_ptr<openstack::Hub> os_;
  PrometheusConstructor new_prom_;
  mutable std::once_flag prom_once_;
  mutable std::optional<prometheus::API> prom_;
  WebCPConstructor new_webcp_;
  mutable std::once_flag webcp_once_;
  mutable std::optional<webcp::API> webcp_;
};

}  // namespace zarnvelt
