// The panel's session source: a token getter whose tokens are panel sessions, obtained by
// logging in with up to 10 attempts and cached until the panel refuses one.
#pragma once

#include <string>
#include <vector>

#include "connector/internal/webcp/login.h"
#include "pkg/clocking/clock.h"
#include "pkg/token/getter.h"

namespace webcp {

// `login_client` must have no retrying layer of its own: the attempts here are the only
// repeats of a refused login. The login address is taken from `panel` once, here. The back-off
// between attempts runs on `clock`, which must outlive the getter (null: a programming fault).
token::Getter NewTokenGetter(httpc::Client login_client, const urlx::URL& panel,
                             std::string username, core::Secret password, clocking::Clock* clock,
                             std::vector<LoginOption> options = {});

}  // namespace webcp
