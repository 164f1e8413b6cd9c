// The HTTP server of the control API on its Unix socket: the routes behind the request-id,
// logging and metrics middlewares, bounded input (64 KiB bodies, 413 past it; headers must
// arrive within 5 s and the whole request within 10 s, a kept-alive connection may idle 60 s; at
// most 32 connections, of which the one waiting longest for a request or the rest of one makes
// room for a new one) and the server metrics "http-server-ctrl-api". Its closer unregisters the
// metrics and removes the socket file, when it is still the one this server bound.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "connector/internal/jobx/job_factory.h"
#include "connector/internal/unit/ctrlapiunit/rest.h"
#include "pkg/logcore/logger.h"
#include "pkg/scribe/registrar.h"

namespace ctrlapiunit {

// The connections the control socket's server holds at once.
inline constexpr std::size_t kCtrlMaxConnections = 32;

// `log` writes the request lines. Errors: "invalid socket path ...", "failed to create
// directory for socket: ...", "unsafe directory for socket ...", "failed to create unix socket:
// <cause>" (kSocketInUse among the causes).
core::Result<jobx::Created> newServerOnUnixSocket(const std::string& path,
                                                  const std::vector<route>& routes,
                                                  const scribe::Registrar& registrar,
                                                  logcore::Logger log);

}  // namespace ctrlapiunit
