#include "connector/internal/unit/ctrlapiunit/controller/register.h"

#include "connector/internal/unit/ctrlapiunit/controller/client_factories.h"
#include "connector/internal/unit/ctrlapiunit/controller/code_flow.h"
#include "connector/internal/unit/ctrlapiunit/controller/consent_url.h"
#include "connector/internal/unit/ctrlapiunit/controller/dead_flows.h"
#include "pkg/context/cleanupctx/cleanupctx.h"
#include "pkg/logcore/context.h"
#include "pkg/urlx/url.h"

namespace controller {
namespace {

// A failure of the registration whose row could not be removed either: both stay findable.
class leftRowError final : public core::ErrorNode {
 public:
  leftRowError(core::Error deletion, core::Error original)
      : deletion_(std::move(deletion)), original_(std::move(original)) {}
  std::string Text() const override {
    return "failed to delete registration after creation failure: " + deletion_.text() +
           ", original error: " + original_.text();
  }
  std::vector<core::Error> Joined() const override { return {deletion_, original_}; }

 private:
  core::Error deletion_;
  core::Error original_;
};

// The row in a code flow that refused a new one may be left by a process that died (its flow's
// lease has ended, whichever daemon started it): it is failed then, and the new row may be
// made. Whether one was failed.
bool blockerWasDead(const core::Context& ctx, const Domain& domain) {
  auto failed = FailDeadCodeFlows(ctx, *domain.db);
  if (!failed.ok()) {
    logcore::FromContext(ctx).Warn("failed to check the code flow of the registration in the way",
                                   {logcore::Err(failed.error())});
    return false;
  }
  return *failed > 0;
}

// The datacenter's refusal in the words of the state of the row that holds it: one being
// deleted is not registered any more, and goes soon.
core::Error datacenterRefusal(const core::Context& ctx, const Domain& domain,
                              const std::string& datacenter_url, core::Error refusal) {
  auto regs = domain.registrations->ListWithoutSecrets(ctx);
  if (!regs.ok()) return refusal;
  for (const logic::Registration& reg : *regs) {
    if (reg.datacenter_url == datacenter_url &&
        reg.status == logic::RegistrationStatus::kUnregistered) {
      return logic::kDatacenterBeingDeleted;
    }
  }
  return refusal;
}

}  // namespace

Starts::Held Starts::Begin() {
  std::lock_guard lock(mu_);
  if (running_++ == 0) idle_ = std::make_shared<syncx::Event>();
  return Held(this);
}

void Starts::end() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) idle_->Set();
}

core::Error Starts::WaitNone(const core::Context& ctx) const {
  std::shared_ptr<syncx::Event> idle;
  {
    std::lock_guard lock(mu_);
    if (running_ == 0) return {};
    idle = idle_;
  }
  return idle->Wait(ctx);
}

core::Result<RegistrationResult> Register(const core::Context& ctx, const Domain& domain,
                                          const Bootstrap& bootstrap, Starts& starts,
                                          const logic::RegistrationParams& params) {
  if (core::Error err = bootstrap(ctx)) {
    return core::Wrap(err, "failed to ensure zarn velt domain with projects");
  }
  auto datacenter = urlx::Parse(params.datacenter_url);
  if (!datacenter.ok()) return core::Wrap(datacenter.error(), "failed to parse datacenter URL");

  const Starts::Held started = starts.Begin();
  auto reg = domain.registrations->Create(ctx, params);
  if (!reg.ok() && core::Is(reg.error(), logic::kRegistrationInCodeFlow) &&
      blockerWasDead(ctx, domain)) {
    reg = domain.registrations->Create(ctx, params);
  }
  if (!reg.ok() && core::Is(reg.error(), logic::kDatacenterRegistered)) {
    reg = datacenterRefusal(ctx, domain, params.datacenter_url, reg.error());
  }
  if (!reg.ok()) return core::Wrap(reg.error(), "failed to create registration");
  // From here on the row goes again when a step fails, also when the request has ended: a
  // pending row left behind would refuse every later registration.
  auto removeRow = [&](core::Error err) -> core::Error {
    if (core::Error del = domain.registrations->Delete(cleanupctx::Get(ctx), reg->uuid)) {
      return core::Make<leftRowError>(std::move(del), std::move(err));
    }
    return err;
  };

  std::shared_ptr<const ClientMetrics> metrics = domain.metrics;
  if (!metrics) metrics = NewClientMetrics();  // a domain made without them: measured apart
  auth a(newBASClient(*domain.env, domain.hcb, *metrics, reg->datacenter_url),
         registratorScope(domain.env->Config()), domain.hcb.clock());
  auto code = a.getCode(ctx, reg->registered_name);
  if (!code.ok()) return removeRow(core::Wrap(code.error(), "failed to acquire device code"));

  auto job = std::make_shared<codeFlow>(domain, metrics, a, *code, reg->uuid);
  if (core::Error err = domain.scheduler->OnceNow(job)) {
    return removeRow(core::Wrap(err, "failed to schedule registration"));
  }

  RegistrationResult out;
  out.id = reg->uuid;
  out.device_code = code->code.Reveal();
  out.expires_in = code->expires_in;
  out.registration_type = reg->type;
  out.user_code = code->user_code;
  out.verification_uri = formatConsentURL(*datacenter, code->user_code, reg->registered_name);
  return out;
}

}  // namespace controller
