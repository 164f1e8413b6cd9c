// ClientBuilder: the immutable builder of every outbound HTTP client. Each With operation
// returns a changed copy. Build wraps a new transport in the fixed chain: request id, header
// patches, retry, authorization, logging, metrics (outermost first). Every time limit and wait
// of the built clients runs on the builder's clock.
#pragma once

#include <chrono>
#include <memory>

#include "pkg/http/httpc/client.h"
#include "pkg/http/httpc/mwlogf/mwlogf.h"
#include "pkg/http/httpc/mwrepeat/mwrepeat.h"

namespace httpcx {

class ClientBuilder {
 public:
  // `clock` (the real clock in the daemon) must outlive the built clients; a null clock is a
  // programming fault (std::logic_error). Retry options without a clock of their own get it.
  explicit ClientBuilder(clocking::Clock* clock);

  ClientBuilder WithInsecure(bool insecure) const;
  ClientBuilder WithLoggingOptions(mwlogf::Options options) const;
  // Shared by all copies; Build copies the record.
  ClientBuilder WithRepeatOptions(std::shared_ptr<const mwrepeat::Options> options) const;
  ClientBuilder WithNoRepeat() const;
  ClientBuilder WithMetrics(httpc::MiddlewareFunc metrics) const;
  // Overall limit of one call, all tries included; zero: none.
  ClientBuilder WithTimeout(std::chrono::nanoseconds timeout) const;
  ClientBuilder WithNoRequestID() const;
  ClientBuilder WithUserAgent(std::string user_agent) const;
  ClientBuilder WithAuthMiddleware(httpc::MiddlewareFunc auth) const;
  ClientBuilder WithRequestSpecificTenantID() const;
  ClientBuilder WithAgentDirectAPI() const;
  // Trusts the certificate authorities of a PEM file besides the system's (test servers).
  ClientBuilder WithCAFile(std::string path) const;

  // A new client with its own transport and connection pool; never fails.
  httpc::Client Build() const;

  // The chain Build puts in front of the transport, outermost first.
  std::vector<httpc::MiddlewareFunc> Middlewares() const;

  bool insecure() const { return insecure_; }
  clocking::Clock* clock() const { return clock_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }
  const std::string& user_agent() const { return user_agent_; }
  const std::shared_ptr<const mwrepeat::Options>& repeat_options() const { return repeat_; }

 private:
  clocking::Clock* clock_;
  bool insecure_ = false;
  mwlogf::Options logging_;
  std::shared_ptr<const mwrepeat::Options> repeat_;
  httpc::MiddlewareFunc metrics_;
  std::chrono::nanoseconds timeout_{0};
  bool no_req_id_ = false;
  std::string user_agent_;
  httpc::MiddlewareFunc auth_;
  bool tenant_id_ = false;
  bool agent_direct_ = false;
  std::string ca_file_;
};

}  // namespace httpcx
