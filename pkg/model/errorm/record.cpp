/*
 * Builds domain error records from errors, converts them between the current and legacy dialects,
 * and reads and writes their JSON. Decoding goes through one Wire struct that accepts the keys of
 * both dialects. Apply then chooses the link, rebuilds a legacy reason and copies the values into
 * the record only after the whole decode has succeeded, so a failed decode leaves the record as it
 * was. Writing uses a separate field list for each type. Scan and Value map a record to a database
 * column, and LogField maps it to a log object.
 */
#include "pkg/model/errorm/record.h"

#include <nlohmann/json.hpp>

#include "pkg/core/stack.h"
#include "pkg/errorx/errorx.h"
#include "pkg/json_converter/parse.h"
#include "pkg/jsonrec/named_text.h"
#include "pkg/jsonrec/record.h"
#include "pkg/model/errorm/interface.h"
#include "pkg/model/errorm/stack.h"

namespace errorm {

using ojson = nlohmann::ordered_json;

// Both link structs have the same six fields in the same order, so the brace list copies them
// positionally.
KBLinkInfoV1 KBLinkInfo::ToV1() const { return {line_tag, ser_code, version, build, product, os}; }
KBLinkInfo KBLinkInfoV1::ToV2() const { return {line_tag, ser_code, version, build, product, os}; }

ErrorPtr Domain::From(errorm::Code code, const core::Error& err) const {
  if (!err) return nullptr;
  auto rec = std::make_shared<Error>();
  rec->domain = *this;
  rec->code = std::move(code);
  // The message is the full text of the chain; WithCausesFrom then records one cause per link of
  // the chain in debug.
  rec->message = err.text();
  rec->WithCausesFrom(err);
  return rec;
}

// Unlike From, no causes go into debug; the error itself is kept as the cause, for Unwrap and the
// detailed text.
core::Error Domain::Wrap(errorm::Code code, const core::Error& err) const {
  if (!err) return {};
  auto rec = std::make_shared<Error>();
  rec->domain = *this;
  rec->code = std::move(code);
  rec->message = err.text();
  return MakeDomainError(std::move(rec), err);
}

ErrorPtr Error::Clone() const { return std::make_shared<Error>(*this); }

// noinline keeps WithStack as a real frame, so skip + 1 drops exactly it and the caller comes
// first.
__attribute__((noinline)) Error& Error::WithStack(int skip) {
  // +1: the frame of WithStack itself.
  debug["stack"] = jsonrec::Encode(CurrentStack(skip + 1)).dump();
  return *this;
}

Error& Error::WithCausesFrom(const core::Error& err) {
  // Causes are stored as JSON text, so debug stays a map of raw JSON strings.
  debug["causes"] = jsonrec::Encode(ExtractCauses(err)).dump();
  return *this;
}

ErrorV1 Error::ToV1() const {
  ErrorV1 v;
  v.domain = domain;
  v.code = code;
  v.reason = message;
  v.context = context;
  v.debug = debug;
  if (kb_link) v.kb_link = kb_link->ToV1();
  return v;
}

core::Error Error::Wrap(const ErrorPtr& rec, const core::Error& err) {
  if (!rec) return {};
  ErrorPtr copy = rec->Clone();
  // With message "failed to X" and cause "disk full" this gives "failed to X: disk full"; an empty
  // message gives "disk full"; with no cause the message is kept unchanged.
  if (err) copy->message = copy->message.empty() ? err.text() : copy->message + ": " + err.text();
  return MakeDomainError(std::move(copy), err);
}

core::Error Error::Interface(const ErrorPtr& rec) {
  if (!rec) return {};
  // The record is shared, not cloned, so later changes to it show through the error.
  return MakeDomainError(rec, {});
}

core::Error ErrorV1::Interface(const std::shared_ptr<ErrorV1>& rec) {
  if (!rec) return {};
  auto r = std::make_shared<Error>();
  r->domain = rec->domain;
  r->code = rec->code;
  r->message = rec->reason;
  r->context = rec->context;
  r->debug = rec->debug;
  if (rec->kb_link) r->kb_link = rec->kb_link->ToV2();
  return MakeDomainError(std::move(r), {});
}

// ---- JSON ----

constexpr auto JsonFields(jsonrec::Tag<KBLinkInfo>) {
  using jsonrec::Optional;
  // Each key may be missing on read, leaving the default; on write all six keys are written, even
  // when empty.
  return jsonrec::Fields(
      Optional("line_tag", &KBLinkInfo::line_tag), Optional("ser_code", &KBLinkInfo::ser_code),
      Optional("version", &KBLinkInfo::version), Optional("build", &KBLinkInfo::build),
      Optional("product", &KBLinkInfo::product), Optional("os", &KBLinkInfo::os));
}

// The same fields under the legacy camelCase keys.
constexpr auto JsonFields(jsonrec::Tag<KBLinkInfoV1>) {
  using jsonrec::Optional;
  return jsonrec::Fields(
      Optional("lineTag", &KBLinkInfoV1::line_tag), Optional("serCode", &KBLinkInfoV1::ser_code),
      Optional("version", &KBLinkInfoV1::version), Optional("build", &KBLinkInfoV1::build),
      Optional("product", &KBLinkInfoV1::product), Optional("os", &KBLinkInfoV1::os));
}

namespace {

// Context and debug values: raw JSON kept as text. A kept value that is no JSON is written as
// a JSON string of its text.
using RawValues = jsonrec::Each<jsonrec::RawText>;

// The record with the keys of both dialects.
struct Wire {
  // Message and reason are both kept so Apply can choose between them.
  std::string domain, code, message, reason;
  ContextInfo context;
  DebugInfo debug;
  std::optional<KBLinkInfo> kb_link;
  // Both link keys are decoded so Apply can prefer the current one.
  std::optional<KBLinkInfoV1> kb_link_v1;
};

// Every key is optional here, so a body in either dialect decodes; the Required marks of Error's
// own list apply only when writing.
constexpr auto JsonFields(jsonrec::Tag<Wire>) {
  using jsonrec::Optional;
  return jsonrec::Fields(Optional("domain", &Wire::domain), Optional("code", &Wire::code),
                         Optional("message", &Wire::message), Optional("reason", &Wire::reason),
                         Optional("context", &Wire::context).With(RawValues{}),
                         Optional("debug", &Wire::debug).With(RawValues{}),
                         Optional("kb_link", &Wire::kb_link),
                         Optional("kbLink", &Wire::kb_link_v1));
}

// A context value that decodes as a JSON string.
std::optional<std::string> ContextString(const ContextInfo& ctx, const char* key) {
  auto it = ctx.find(key);
  if (it == ctx.end()) return std::nullopt;
  // Parsing without exceptions: a value that is not JSON, or not a JSON string such as the number
  // 7, gives nothing.
  ojson v = ojson::parse(it->second, nullptr, false);
  if (v.is_discarded() || !v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

void Apply(Wire w, Error& e) {
  // The legacy link is used only when the current key is absent.
  if (!w.kb_link && w.kb_link_v1) w.kb_link = w.kb_link_v1->ToV2();
  // A legacy reason equal to the code is rebuilt from the context: effect "cannot back up" and
  // cause "disk full" give "[cannot back up]: [disk full]"; a cause alone gives "[disk full]";
  // neither gives "". An empty reason with an empty code also matches.
  if (w.reason == w.code) {
    w.reason.clear();
    if (auto effect = ContextString(w.context, "effect_str")) w.reason = "[" + *effect + "]";
    if (auto cause = ContextString(w.context, "cause_str")) {
      w.reason = w.reason.empty() ? "[" + *cause + "]" : w.reason + ": [" + *cause + "]";
    }
  }
  // The reason fills the message only when no message was read.
  if (w.message.empty() && !w.reason.empty()) w.message = w.reason;
  // The record's fields are assigned only here, after the whole body decoded without error.
  e.domain = std::move(w.domain);
  e.code = std::move(w.code);
  e.message = std::move(w.message);
  e.context = std::move(w.context);
  e.debug = std::move(w.debug);
  e.kb_link = std::move(w.kb_link);
}

template <class J>
core::Error DecodeEither(const J& j, Error& out) {
  Wire w;
  // On a decode error this returns before Apply, so `out` is untouched.
  if (core::Error err = jsonrec::DecodeFields(j, w)) return err;
  Apply(std::move(w), out);
  return {};
}

}  // namespace

// Domain and code are always written; the other fields are written only when non-empty.
constexpr auto JsonFields(jsonrec::Tag<Error>) {
  using jsonrec::OmitEmpty;
  using jsonrec::Required;
  return jsonrec::Fields(Required("domain", &Error::domain).With(jsonrec::NamedText{}),
                         Required("code", &Error::code), OmitEmpty("message", &Error::message),
                         OmitEmpty("context", &Error::context).With(RawValues{}),
                         OmitEmpty("debug", &Error::debug).With(RawValues{}),
                         OmitEmpty("kb_link", &Error::kb_link));
}

constexpr auto JsonFields(jsonrec::Tag<ErrorV1>) {
  using jsonrec::OmitEmpty;
  using jsonrec::Required;
  return jsonrec::Fields(Required("domain", &ErrorV1::domain).With(jsonrec::NamedText{}),
                         Required("code", &ErrorV1::code), OmitEmpty("reason", &ErrorV1::reason),
                         OmitEmpty("context", &ErrorV1::context).With(RawValues{}),
                         OmitEmpty("debug", &ErrorV1::debug).With(RawValues{}),
                         OmitEmpty("kbLink", &ErrorV1::kb_link));
}

std::string Error::MarshalJSON() const { return jsonrec::Encode(*this).dump(); }

std::string ErrorV1::MarshalJSON() const { return jsonrec::Encode(*this).dump(); }

core::Error Error::UnmarshalJSON(std::string_view data) {
  // Parse errors, including the size and nesting limits, return before the record is touched.
  auto parsed = json_converter::ParseOrdered(data);
  if (!parsed.ok()) return parsed.error();
  return DecodeEither(*parsed, *this);
}

core::Result<std::optional<std::string>> Value(const ErrorPtr& rec) {
  // No record is a success holding nullopt, which the column stores as NULL.
  if (!rec) return std::optional<std::string>();
  try {
    return std::optional<std::string>(rec->MarshalJSON());
  } catch (const nlohmann::json::exception& ex) {
    return errorx::WithStack(core::New(json_converter::ExceptionText(ex)));
  }
}

namespace {

// The value's type name as the error text shows it.
struct TypeName {
  // These names are the type names in Scan's "unsupported type" error text.
  std::string operator()(const std::monostate&) const { return "nil"; }
  std::string operator()(const std::string&) const { return "string"; }
  std::string operator()(const std::vector<uint8_t>&) const { return "[]uint8"; }
  std::string operator()(int64_t) const { return "int64"; }
  std::string operator()(double) const { return "float64"; }
  std::string operator()(bool) const { return "bool"; }
};

}  // namespace

core::Error Error::Scan(const ColumnValue& v) {
  // NULL is a success and leaves the record unchanged.
  if (std::holds_alternative<std::monostate>(v)) return {};
  std::string_view data;
  if (auto* s = std::get_if<std::string>(&v)) {
    data = *s;
  } else if (auto* b = std::get_if<std::vector<uint8_t>>(&v)) {
    // The bytes are viewed as characters without a copy; the view lives only as long as `v`.
    data = std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
  } else {
    return core::New("unsupported type " + std::visit(TypeName{}, v));
  }
  // A decode failure gets the call stack of this point; a success stays no error.
  return errorx::WithStack(UnmarshalJSON(data));
}

logcore::Field LogField(std::string key, const Error& e) {
  // Domain and code are always present; message only when non-empty.
  logcore::Object o{logcore::Str("domain", e.domain.str()), logcore::Str("code", e.code)};
  if (!e.message.empty()) o.push_back(logcore::Str("message", e.message));
  return logcore::Obj(std::move(key), std::move(o));
}

logcore::Field LogField(std::string key, const ErrorV1& e) {
  logcore::Object o{logcore::Str("domain", e.domain.str()), logcore::Str("code", e.code)};
  if (!e.reason.empty()) o.push_back(logcore::Str("reason", e.reason));
  return logcore::Obj(std::move(key), std::move(o));
}

}  // namespace errorm

namespace jsonrec {

// Both JSON types decode through the same Wire path, so an embedded record accepts either dialect.
core::Error ValueCodec<errorm::Error>::Decode(const nlohmann::json& j, errorm::Error& out,
                                              const Caps&) {
  return errorm::DecodeEither(j, out);
}
core::Error ValueCodec<errorm::Error>::Decode(const nlohmann::ordered_json& j, errorm::Error& out,
                                              const Caps&) {
  return errorm::DecodeEither(j, out);
}
// An embedded Error is written in the current dialect, through its own field list.
void ValueCodec<errorm::Error>::Encode(nlohmann::ordered_json& j, const errorm::Error& e) {
  EncodeFields(j, e);
}

namespace {
// ErrorV1 decodes through a full Error and then ToV1, so it accepts both dialects and the same
// reason rebuild rules.
template <class J>
core::Error DecodeV1(const J& j, errorm::ErrorV1& out) {
  errorm::Error rec;
  if (core::Error err = errorm::DecodeEither(j, rec)) return err;
  out = rec.ToV1();
  return {};
}
}  // namespace

core::Error ValueCodec<errorm::ErrorV1>::Decode(const nlohmann::json& j, errorm::ErrorV1& out,
                                                const Caps&) {
  return DecodeV1(j, out);
}
core::Error ValueCodec<errorm::ErrorV1>::Decode(const nlohmann::ordered_json& j,
                                                errorm::ErrorV1& out, const Caps&) {
  return DecodeV1(j, out);
}
// An embedded ErrorV1 is written in the legacy dialect.
void ValueCodec<errorm::ErrorV1>::Encode(nlohmann::ordered_json& j, const errorm::ErrorV1& e) {
  EncodeFields(j, e);
}

}  // namespace jsonrec
