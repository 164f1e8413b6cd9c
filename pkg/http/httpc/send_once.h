// Requests that must reach the server at most once: calls that hand something out or claim it
// (a long poll that hands out a task, a task's start), where a second sending after a lost
// answer would take a second item or be refused as a duplicate. The retry middleware sends
// them in one try, and the transport sends them on a new connection, so that libcurl does not
// send them again by itself when a kept-alive connection turns out to be closed. The caller
// handles their failures.
#pragma once

#include "pkg/core/context.h"

namespace httpc {

core::Context WithSendOnce(const core::Context& ctx);
bool IsSendOnce(const core::Context& ctx);

}  // namespace httpc
