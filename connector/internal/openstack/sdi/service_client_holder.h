// serviceClientHolder: what every facade holds: the client's shared state, the runner's
// settings and the lazily created service client of one facade value. Do runs one named
// operation: each attempt gets its own copy of the service client with its own context (the
// attempt's time-out and the operation's name for the metrics) and its own token copy;
// failures are retried with the client's back-off unless the innermost cause is a refusal
// with a 4xx status.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "connector/internal/openstack/sdi/metrics.h"
#include "connector/internal/openstack/sdi/options.h"
#include "connector/internal/openstack/sdi/service_client.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace sdi {

class ClientState;

class serviceClientHolder {
 public:
  // A holder without a client: every operation fails.
  serviceClientHolder() = default;
  serviceClientHolder(std::shared_ptr<ClientState> state, ServiceKind kind,
                      std::string microversion, EndpointOpts endpoint_opts);

  using AttemptFunc = std::function<core::Error(const ServiceClient&)>;

  // Runs the operation `name`: `attempt` once per attempt with that attempt's service client.
  // The service client is made at the first operation of this holder (and its copies); when
  // it cannot be made, every operation fails with that error, without an attempt.
  core::Error Do(const core::Context& ctx, std::string_view name, const AttemptFunc& attempt) const;

  // Tracks a composite operation in the operation metrics until the returned value goes out
  // of scope, with `*final_error` as its result (see OperationTracking). Tracks nothing when
  // the client has no metrics.
  OperationTracking StartTracking(const std::string& operation,
                                  const core::Error* final_error) const;

  // The clock of the client (waits of the facades run on it); the real clock for an empty
  // holder.
  clocking::Clock* clock() const;

 private:
  struct Lazy;
  core::Error RunAttempt(const core::Context& ctx, std::string_view name, const ServiceClient& base,
                         const AttemptFunc& attempt) const;

  std::shared_ptr<ClientState> state_;
  std::shared_ptr<Lazy> lazy_;
};

}  // namespace sdi
