// The one error of an HTTP answer whose status a caller did not accept. Every client wraps it
// instead of defining its own: it keeps the method, the address (with the password of its user
// information masked), the status, a bounded excerpt of the answer's body and an optional
// cause (for example the domain error the server answered with). Each client chooses the
// wording of its text with a Form, so that the texts callers and logs rely on stay as they
// are, while StatusOf and the kind predicates below work the same for every client.
#pragma once

#include <cstddef>
#include <string>

#include "pkg/core/detailed_error.h"
#include "pkg/core/error.h"

namespace httpc {
struct Response;
}  // namespace httpc

namespace httperr {

// The most bytes of an answer's body that a status error keeps.
inline constexpr size_t kMaxBodyExcerpt = 1048576;

// What a status error keeps of the exchange. The method and the address may be empty where a
// caller does not know them.
struct Exchange {
  std::string method;
  std::string url;
  int status = 0;
  std::string body;

  // The exchange of a request known only by its status.
  static Exchange Of(int status, std::string method = {}, std::string url = {},
                     std::string body = {}) {
    return Exchange{std::move(method), std::move(url), status, std::move(body)};
  }
};

class StatusError;

// How a client words its status errors: the one-line text, made from the error's fields (the
// address it sees is the masked one). `body_in_detail` adds ", body: " and the quoted excerpt
// to the detailed form that loggers write beside the text.
struct Form {
  std::string (*text)(const StatusError&);
  bool body_in_detail = false;
};

class StatusError final : public core::ErrorNode, public core::DetailedError {
 public:
  StatusError(const Form& form, Exchange exchange, core::Error cause);

  std::string Text() const override { return form_.text(*this); }
  // The text and the quoted body for a form that asks for it; otherwise empty, so that a
  // logger looks on down the chain for a detailed form.
  std::string DetailedText() const override;
  core::Error Unwrap() const override { return cause_; }

  int status() const { return status_; }
  const std::string& method() const { return method_; }
  // The request's address, its password masked.
  const std::string& url() const { return url_; }
  // At most the first kMaxBodyExcerpt bytes of the answer's body.
  const std::string& body() const { return body_; }
  const core::Error& cause() const { return cause_; }
  const Form& form() const { return form_; }

 private:
  Form form_;
  std::string method_;
  std::string url_;
  int status_;
  std::string body_;
  core::Error cause_;
};

// A status error of `form` over the exchange and an optional cause.
core::Error New(const Form& form, Exchange exchange, core::Error cause = {});

// The exchange of answer `resp`: the method and address of its request, its status and at most
// the first kMaxBodyExcerpt bytes of its body (a read error ends the excerpt where it
// happened), masked before it is cut: the request's own secrets and every one the process
// holds (httpc::ReadMaskedExcerpt). Does not close the body. (A status error masks every secret
// the process holds in the body it is given, then cuts it: core::MaskHeldSecrets.)
Exchange ExchangeOf(httpc::Response& resp);

// The two generic forms: "unexpected http status <status>" (no cause) and
// "http status <status>: <cause>".
extern const Form kUnexpectedStatusForm;
extern const Form kWrappedForm;

// The form of a status behind the error a client maps it to (a sentinel such as "not found"):
// the text is the cause's alone, so the status is kept without changing what the error says.
extern const Form kBehindForm;

// An error of kUnexpectedStatusForm / kWrappedForm carrying only the status.
core::Error UnexpectedStatus(int status);
core::Error Wrap(int status, core::Error cause);

// Matching by value: a status error matches one of the same form and status whose cause
// matches (both none, by identity, or by these rules). Walks the tree of `err`.
bool Is(const core::Error& err, const core::Error& target);

// The status of the first status error in the tree of `err` (depth first through causes and
// joined errors); 0 when there is none.
int StatusOf(const core::Error& err);

// The first status error of `form` in the tree of `err` (depth first), or nullptr: for a caller
// that treats one client's refusals apart from the others in the same chain.
const StatusError* AsForm(const core::Error& err, const Form& form);

// The kinds the callers act on, each true when any status error in the tree of `err` has one
// of the kind's statuses: not found (404), conflict (409), unauthorized (401), and temporary
// (408, 429, 500, 502, 503, 504: worth another try later).
bool IsNotFound(const core::Error& err);
bool IsConflict(const core::Error& err);
bool IsUnauthorized(const core::Error& err);
bool IsTemporary(const core::Error& err);

}  // namespace httperr
