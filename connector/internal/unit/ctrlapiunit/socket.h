// The control socket: what the start finds at the configured path decides what it does, so
// that it never removes what is not its own. A regular file, a directory or anything else that
// is not a socket stops the start and is left as it is; a socket on which a process still
// accepts (another daemon) stops it with "control socket in use"; only a dead socket (nothing
// accepts on it) is replaced. The socket is owner-only (0600) from the moment it exists, in a
// directory that only its owner can change: one the daemon creates (0700), or one that exists,
// is owned by the daemon's user or root and is writable by no one else.
#pragma once

#include <string>

#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/http/server/listener.h"

namespace ctrlapiunit {

// "control socket in use": another process accepts on the socket at the path.
extern const core::Error kSocketInUse;

// Creates the socket's directory and its missing parents with 0700, or checks the one that
// exists. Errors: "invalid socket path <path>: it names a directory, not the socket file in
// it" (a path ending in "/", "." or "..", refused before anything is made); "failed to create
// directory for socket: <cause>"; "unsafe directory for socket <dir>: <reason>".
core::Error prepareSocketDirectory(const std::string& path);

// Listens on a new socket at `path` (see above). Errors: kSocketInUse; "<path> exists and is
// not a socket; refusing to replace it"; "failed to remove existing socket: <cause>"; "failed
// to create unix socket listener: <cause>".
core::Result<server::Listener> createUnixSocket(const std::string& path);

}  // namespace ctrlapiunit
