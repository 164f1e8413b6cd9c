/*
 * Assembles outbound HTTP clients from an immutable set of options. Each With call copies the
 * builder and changes one field. Middlewares turns the options into the ordered chain, and Build
 * passes that chain to the underlying httpc builder together with the timeout, TLS and CA options.
 * The builder's clock goes to both the transport and any retry step that lacks a clock of its own.
 */
#include "connector/internal/httpcx/client_builder.h"

#include <stdexcept>

#include "pkg/http/httpc/apigwhdr/apigwhdr.h"
#include "pkg/http/httpc/mwreqid/mwreqid.h"
#include "pkg/http/httpc/mwreqpatch/mwreqpatch.h"

namespace httpcx {

ClientBuilder::ClientBuilder(clocking::Clock* clock) : clock_(clock) {
  if (!clock_) throw std::logic_error("http client builder without a clock");
}

// Each With body copies *this, changes the copy and returns it, so a builder that several callers
// share is never modified.
#define TM_WITH(body)      \
  ClientBuilder b = *this; \
  body;                    \
  return b

ClientBuilder ClientBuilder::WithInsecure(bool insecure) const { TM_WITH(b.insecure_ = insecure); }
ClientBuilder ClientBuilder::WithLoggingOptions(mwlogf::Options options) const {
  TM_WITH(b.logging_ = std::move(options));
}
ClientBuilder ClientBuilder::WithRepeatOptions(
    std::shared_ptr<const mwrepeat::Options> options) const {
  TM_WITH(b.repeat_ = std::move(options));
}
// Clears the retry options, so Middlewares adds no retry step.
ClientBuilder ClientBuilder::WithNoRepeat() const { TM_WITH(b.repeat_.reset()); }
ClientBuilder ClientBuilder::WithMetrics(httpc::MiddlewareFunc metrics) const {
  TM_WITH(b.metrics_ = std::move(metrics));
}
ClientBuilder ClientBuilder::WithTimeout(std::chrono::nanoseconds timeout) const {
  TM_WITH(b.timeout_ = timeout);
}
ClientBuilder ClientBuilder::WithNoRequestID() const { TM_WITH(b.no_req_id_ = true); }
ClientBuilder ClientBuilder::WithUserAgent(std::string user_agent) const {
  TM_WITH(b.user_agent_ = std::move(user_agent));
}
ClientBuilder ClientBuilder::WithAuthMiddleware(httpc::MiddlewareFunc auth) const {
  TM_WITH(b.auth_ = std::move(auth));
}
ClientBuilder ClientBuilder::WithRequestSpecificTenantID() const { TM_WITH(b.tenant_id_ = true); }
ClientBuilder ClientBuilder::WithAgentDirectAPI() const { TM_WITH(b.agent_direct_ = true); }
ClientBuilder ClientBuilder::WithCAFile(std::string path) const {
  TM_WITH(b.ca_file_ = std::move(path));
}

#undef TM_WITH

std::vector<httpc::MiddlewareFunc> ClientBuilder::Middlewares() const {
  std::vector<httpc::MiddlewareFunc> mws;
  // The request id is outermost and sits outside the retry step.
  if (!no_req_id_) mws.push_back(mwreqid::New());
  std::vector<mwreqpatch::PatchFunc> patches;
  if (tenant_id_) patches.push_back(apigwhdr::ClientMiddleware());
  if (!user_agent_.empty()) patches.push_back(mwreqpatch::UserAgent(user_agent_));
  if (agent_direct_) patches.push_back(mwreqpatch::AgentDirect());
  // All patches run in one middleware, in the order pushed (tenant header, user agent, agent
  // direct). It is left out when there are no patches.
  if (!patches.empty()) mws.push_back(mwreqpatch::New(std::move(patches)));
  if (repeat_) {
    // Copies the shared record, so filling in the clock does not change the options that other
    // builders hold.
    mwrepeat::Options repeat = *repeat_;
    if (!repeat.clock) repeat.clock = clock_;
    mws.push_back(mwrepeat::New(std::move(repeat)));
  }
  // Authorization sits inside the retry step, so each try passes through it again. Logging and
  // metrics are innermost, which means they run once per try.
  if (auth_) mws.push_back(auth_);
  mws.push_back(mwlogf::New(logging_));
  if (metrics_) mws.push_back(metrics_);
  return mws;
}

// Every call creates a new httpc client, so each Build gets its own transport and connection pool.
httpc::Client ClientBuilder::Build() const {
  return httpc::ClientBuilder(clock_)
      .WithTimeout(timeout_)
      .WithInsecure(insecure_)
      .WithCAFile(ca_file_)
      .WithMiddlewares(Middlewares())
      .Build();
}

}  // namespace httpcx
