#include "pkg/korvane/domain_error/domain_error.h"

#include "pkg/jsonrec/named_text.h"
#include "pkg/jsonrec/record.h"

namespace domain_error {

core::Error Domain::Validate() const {
  static const core::Error kEmpty = core::New("domain can't be empty");
  return name_.empty() ? kEmpty : core::Error();
}

std::string DomainError::Error() const {
  std::string head = domain.str() + "." + code;
  if (!message.empty()) return head + ": " + message;
  if (debug && !debug->msg.empty()) return head + ": " + debug->msg;
  return head;
}

core::Error AsError(DomainError rec) { return core::Make<ErrorNode>(std::move(rec)); }

namespace {

using RawJSON = jsonrec::Each<jsonrec::RawText>;

}  // namespace

constexpr auto JsonFields(jsonrec::Tag<Debug>) {
  return jsonrec::Fields(jsonrec::Optional("msg", &Debug::msg),
                         jsonrec::Optional("origin", &Debug::origin).With(RawJSON{}));
}

constexpr auto JsonFields(jsonrec::Tag<DomainError>) {
  using jsonrec::OmitEmpty;
  using jsonrec::Optional;
  return jsonrec::Fields(Optional("domain", &DomainError::domain).With(jsonrec::NamedText{}),
                         Optional("code", &DomainError::code),
                         OmitEmpty("message", &DomainError::message),
                         Optional("context", &DomainError::context).With(RawJSON{}),
                         Optional("kb_link", &DomainError::kb_link).With(RawJSON{}),
                         Optional("debug", &DomainError::debug));
}

}  // namespace domain_error

namespace jsonrec {

core::Error ValueCodec<domain_error::DomainError>::Decode(const nlohmann::json& j,
                                                          domain_error::DomainError& out,
                                                          const Caps&) {
  return DecodeFields(j, out);
}
core::Error ValueCodec<domain_error::DomainError>::Decode(const nlohmann::ordered_json& j,
                                                          domain_error::DomainError& out,
                                                          const Caps&) {
  return DecodeFields(j, out);
}
void ValueCodec<domain_error::DomainError>::Encode(nlohmann::ordered_json& j,
                                                   const domain_error::DomainError& e) {
  EncodeFields(j, e);
}

}  // namespace jsonrec
