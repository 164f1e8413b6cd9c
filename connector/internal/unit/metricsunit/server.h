// The small monitoring HTTP servers (metrics and health) share one shape: a TCP listener bound
// by the factory, a job that logs "<name> server started" and serves until its context ends,
// then stops gracefully, and a closer that closes the listener.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "connector/internal/config/config.h"
#include "connector/internal/jobx/job_factory.h"
#include "connector/internal/unitenv/env.h"
#include "pkg/http/server/handler.h"
#include "pkg/logcore/field.h"
#include "pkg/scribe/registrar.h"

namespace metricsunit {

// The connections each monitoring server holds at once.
inline constexpr std::size_t kMaxConnections = 512;

// `name` prefixes the errors ("<name>: failed to listen on <address>: <reason>", "<name>:
// failed to run http server: <cause>") and names the start record; `extra` fields follow
// "address" in it. The server's own metrics (open and refused connections, requests refused
// for size), labelled module=`name`, are registered with `registrar` until the closer runs.
core::Result<jobx::Created> NewServerJob(const std::string& name,
                                         const config::MonitoringHTTPConfig& http,
                                         server::Handler handler, std::vector<logcore::Field> extra,
                                         const scribe::Registrar& registrar);

// The metrics server: every request, on any path, gets the text exposition of the registrar's
// registry. Errors as NewServerJob with the name "metrics".
jobx::JobFactory NewFactory(const unitenv::Env& env);

}  // namespace metricsunit
