// serviceClientHolder: what every facade holds: the client's shared state, the runner's
// settings and the lazily created service client of one facade value. Do runs one named
// operation: each attempt gets its own copy of the service client with its own context (the
// attempt's time-out and the operation's name for the metrics) and its own token copy;
// failures are retried with the client's back-off unless the innermost cause is a refusal
// with a 4xx status (or a list the identity service cut). DoCreate runs a create, which is
// never repeated blindly after a failure that may have come after the service acted.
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

  // Looks, on the attempt's service client, for what an earlier attempt of a create may have
  // made: true when it found it (and kept it where the create's attempt keeps its result),
  // false when there is none.
  using LookFunc = std::function<core::Result<bool>(const ServiceClient&)>;

  // Runs the create `name` as Do runs an operation, except after a failure whose effect is
  // unknown: a 5xx answer, a time-out or a broken connection of a request that went out (a
  // gateway may answer 502 after the service made the resource). A failure before the request
  // (a forced re-authentication) or a 401 refusal whose re-authentication failed is repeated. Such
  // a failure ends the operation when `look` is empty; otherwise the next attempt looks first and
  // ends with what it found, or creates again when there is nothing.
  core::Error DoCreate(const core::Context& ctx, std::string_view name, const AttemptFunc& attempt,
                       const LookFunc& look) const;

  // Tracks a composite operation in the operation metrics until the returned value goes out
  // of scope, with `*final_error` as its result (see OperationTracking). Tracks nothing when
  // the client has no metrics.
  OperationTracking StartTracking(const std::string& operation,
                                  const core::Error* final_error) const;

  // The shared state of the client; none for an empty holder.
  const std::shared_ptr<ClientState>& client_state() const { return state_; }

  // The clock of the client (waits of the facades run on it); the real clock for an empty
  // holder.
  clocking::Clock* clock() const;

 private:
  struct Lazy;
  core::Error RunAttempt(const core::Context& ctx, std::string_view name, const ServiceClient& base,
                         const AttemptFunc& attempt) const;
  core::Error Run(const core::Context& ctx, std::string_view name, const AttemptFunc& attempt,
                  bool create, const LookFunc& look) const;

  std::shared_ptr<ClientState> state_;
  std::shared_ptr<Lazy> lazy_;
};

}  // namespace sdi
