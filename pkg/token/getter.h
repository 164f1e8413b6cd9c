// Getter: obtains a token and runs a piece of work with it. Getters are layered: caching,
// retrying and logging wrap the getter that issues tokens.
#pragma once

#include <functional>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/secret.h"
#include "pkg/logcore/logger.h"
#include "pkg/token/scope.h"

namespace token {

// The work to do with a token. Returning HintExpired(...) says the token was refused.
using Fn = std::function<core::Error(const core::Secret& token)>;

// Obtains a token, calls `fn` with it and returns its result, or the error that kept it from
// obtaining a token. A default logger (one that writes nothing) stands for an absent one.
using Getter =
    std::function<core::Error(const core::Context& ctx, const logcore::Logger& log, const Fn& fn)>;

// Makes a getter for a scope; every call makes an independent getter with its own cache.
using ScopingGetter = std::function<Getter(const Scope& scope)>;

// Runs `op` so that every authorized request inside it uses another getter.
using ImpersonateFunc = std::function<core::Error(
    const core::Context& ctx, const std::function<core::Error(const core::Context&)>& op)>;

// True when `err` is the end of `ctx` (its cause or its own error).
bool IsContextEnd(const core::Context& ctx, const core::Error& err);

// The getter called with the caller's logger named by appending `name`.
Getter WithNamedLogging(Getter getter, std::string name);

}  // namespace token
