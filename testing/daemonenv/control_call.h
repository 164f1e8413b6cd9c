// ControlCall: one HTTP request to the daemon's control socket as an operator's curl sends it
// (a body is sent as JSON), and its answer.
//
//   auto res = daemonenv::ControlCall(env->socket_path(), "GET", kRegistrations, {}, 30s);
//   EXPECT_EQ(res.status, 200) << res.body;
//
// A socket that takes no connection, or an answer that does not come within `timeout`, is a
// test failure; the answer is then empty (status 0).
#pragma once

#include <chrono>
#include <string>

#include "testing/httpfake/raw_client.h"

namespace daemonenv {

httpfake::RawResponse ControlCall(const std::string& socket, const std::string& method,
                                  const std::string& target, const std::string& body,
                                  std::chrono::milliseconds timeout);

}  // namespace daemonenv
