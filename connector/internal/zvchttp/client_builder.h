// The connector's default HTTP client builder: TLS verification and the logging switches from
// the configuration's testing section, the user agent, a one-hour limit per call and up to ten
// tries with request ids suffixed .0 to .9. Its clients measure every limit and wait on the
// given clock (the root unit passes the real one).
#pragma once

#include <optional>
#include <string>

#include "connector/internal/config/config.h"
#include "connector/internal/httpcx/client_builder.h"
#include "pkg/core/context.h"

namespace zvchttp {

// The keys of the configuration's testing section that shape outbound clients.
struct TestingSwitches {
  bool insecure_tls = false;
  bool log_request_body = false;
  bool log_request_headers = false;
  bool log_response_body = false;
  bool log_response_headers = false;
};

httpcx::ClientBuilder NewClientBuilder(const TestingSwitches& testing, std::string user_agent,
                                       clocking::Clock* clock);
httpcx::ClientBuilder NewClientBuilder(const config::Config& cfg, std::string user_agent,
                                       clocking::Clock* clock);

// Bodies up to this size are logged when their switch is on.
inline constexpr int64_t kLoggedBodyLimit = 262144;

mwlogf::Options LoggingOptions(const TestingSwitches& testing);

// The activity time-outs of one call: the time left on `clock` to a gateway deadline in the
// context, else 300 s to 900 s for a body above 1 MiB or of unknown length, else 60 s to 600 s.
mwrepeat::DurationGenerator ActivityTimeouts(const httpc::Request& req, clocking::Clock* clock);

// A gateway deadline carried by a context.
std::optional<core::TimePoint> GatewayDeadline(const core::Context& ctx);
core::Context WithGatewayDeadline(const core::Context& ctx, core::TimePoint deadline);

}  // namespace zvchttp
