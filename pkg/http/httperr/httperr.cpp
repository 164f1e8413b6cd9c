/*
 * Builds and inspects the status errors of HTTP answers. A StatusError masks held secrets in the
 * body, cuts it to kMaxBodyExcerpt and takes its wording from its Form's text function. ExchangeOf
 * fills an Exchange from a response, and New, UnexpectedStatus and Wrap turn one into a
 * core::Error. Is, AsForm and the kind predicates walk an error tree depth first: the node, then
 * its Unwrap chain, then each joined error.
 */
#include "pkg/http/httperr/httperr.h"

#include "pkg/core/held_secrets.h"
#include "pkg/http/httpc/body.h"
#include "pkg/http/httpc/request.h"
#include "pkg/http/httpc/secrets.h"
#include "pkg/strx/strx.h"
#include "pkg/urlx/redact.h"

namespace httperr {

StatusError::StatusError(const Form& form, Exchange exchange, core::Error cause)
    : form_(form),
      method_(std::move(exchange.method)),
      url_(urlx::Redacted(exchange.url)),
      status_(exchange.status),
      // A peer may quote any secret the process holds, not only those of this call: masked
      // before the cut, so that the head of one that straddles it goes too.
      body_(core::MaskHeldSecrets(std::move(exchange.body))),
      cause_(std::move(cause)) {
  // The cut counts bytes, so it may split a multi-byte character: a 2 MiB body keeps its first
  // 1048576 bytes.
  if (body_.size() > kMaxBodyExcerpt) body_.resize(kMaxBodyExcerpt);
}

std::string StatusError::DetailedText() const {
  if (!form_.body_in_detail) return {};
  return Text() + ", body: " + strx::Quote(body_);
}

core::Error New(const Form& form, Exchange exchange, core::Error cause) {
  return core::Make<StatusError>(form, std::move(exchange), std::move(cause));
}

Exchange ExchangeOf(httpc::Response& resp) {
  Exchange ex;
  ex.method = resp.request.method;
  ex.url = resp.request.url;
  ex.status = resp.status;
  // The transport masks the request's secrets in an error answer; an answer of another status
  // that a client refuses may quote them as well.
  if (resp.body) {
    ex.body =
        httpc::ReadMaskedExcerpt(*resp.body, kMaxBodyExcerpt, httpc::SentSecrets(resp.request));
  }
  return ex;
}

namespace {

std::string UnexpectedText(const StatusError& e) {
  return "unexpected http status " + std::to_string(e.status());
}

std::string WrappedText(const StatusError& e) {
  return "http status " + std::to_string(e.status()) + ": " + e.cause().text();
}

std::string BehindText(const StatusError& e) { return e.cause().text(); }

}  // namespace

// A form is identified by its text function pointer, since Matches and AsForm compare only `text`,
// so these three forms never match one another.
const Form kUnexpectedStatusForm{&UnexpectedText};
const Form kBehindForm{&BehindText};
const Form kWrappedForm{&WrappedText};

core::Error UnexpectedStatus(int status) {
  return New(kUnexpectedStatusForm, Exchange::Of(status));
}

core::Error Wrap(int status, core::Error cause) {
  return New(kWrappedForm, Exchange::Of(status), std::move(cause));
}

namespace {

// Only form, status and cause decide a match; method, address and body are ignored. Example:
// Wrap(503, c) matches another Wrap(503, c) but neither Wrap(502, c) nor UnexpectedStatus(503).
bool Matches(const core::Error& e, const core::Error& target) {
  if (e == target) return true;
  auto* t = dynamic_cast<const StatusError*>(target.node());
  auto* s = dynamic_cast<const StatusError*>(e.node());
  if (t == nullptr || s == nullptr) return false;
  if (s->form().text != t->form().text || s->status() != t->status()) return false;
  // A target without a cause matches only errors without one.
  if (!t->cause()) return !s->cause();
  return s->cause() && httperr::Is(s->cause(), t->cause());
}

// True when a status error in the tree of `err` has a status that `pred` accepts.
template <class Pred>
bool AnyStatus(const core::Error& err, Pred pred) {
  if (!err) return false;
  // The Unwrap step reaches status errors nested behind a StatusError's cause too.
  if (auto* s = dynamic_cast<const StatusError*>(err.node()); s && pred(s->status())) return true;
  if (AnyStatus(err.Unwrap(), pred)) return true;
  for (const core::Error& j : err.Joined()) {
    if (AnyStatus(j, pred)) return true;
  }
  return false;
}

}  // namespace

bool Is(const core::Error& err, const core::Error& target) {
  // Two empty errors match; an empty one never matches a non-empty one.
  if (!err || !target) return !err && !target;
  if (Matches(err, target)) return true;
  if (core::Error c = err.Unwrap()) {
    if (httperr::Is(c, target)) return true;
  }
  for (const auto& j : err.Joined()) {
    if (httperr::Is(j, target)) return true;
  }
  return false;
}

int StatusOf(const core::Error& err) {
  // A status error built with status 0 also yields 0 here, the same as having none.
  if (auto* s = core::As<StatusError>(err)) return s->status();
  return 0;
}

const StatusError* AsForm(const core::Error& err, const Form& form) {
  if (!err) return nullptr;
  if (auto* s = dynamic_cast<const StatusError*>(err.node()); s && s->form().text == form.text) {
    return s;
  }
  if (auto* s = AsForm(err.Unwrap(), form)) return s;
  for (const core::Error& j : err.Joined()) {
    if (auto* s = AsForm(j, form)) return s;
  }
  return nullptr;
}

bool IsNotFound(const core::Error& err) {
  return AnyStatus(err, [](int s) { return s == 404; });
}

bool IsConflict(const core::Error& err) {
  return AnyStatus(err, [](int s) { return s == 409; });
}

bool IsUnauthorized(const core::Error& err) {
  return AnyStatus(err, [](int s) { return s == 401; });
}

bool IsTemporary(const core::Error& err) {
  return AnyStatus(err, [](int s) {
    // Wrap(429, c) counts as temporary, while 501 does not.
    return s == 408 || s == 429 || s == 500 || s == 502 || s == 503 || s == 504;
  });
}

}  // namespace httperr
