/*
 * Sends one request over a Unix socket and returns the raw answer. A failure to connect or to read
 * is recorded with `ADD_FAILURE` instead of being returned.
 */
#include "testing/daemonenv/control_call.h"

#include <gtest/gtest.h>

namespace daemonenv {

httpfake::RawResponse ControlCall(const std::string& socket, const std::string& method,
                                  const std::string& target, const std::string& body,
                                  std::chrono::milliseconds timeout) {
  auto c = httpfake::RawClient::ConnectUnix(socket);
  if (!c.ok()) {
    ADD_FAILURE() << c.error().text();
    // A default-constructed response, so the caller sees status 0.
    return {};
  }
  c->SendRequest(method, target, body,
                 body.empty() ? std::string_view() : "Content-Type: application/json\r\n");
  auto res = c->ReadResponse(timeout);
  if (!res.ok()) {
    ADD_FAILURE() << res.error().text();
    return {};
  }
  return *res;
}

}  // namespace daemonenv
