#include "pkg/model/errorm/record.h"

#include <nlohmann/json.hpp>

#include "pkg/core/stack.h"
#include "pkg/errorx/errorx.h"
#include "pkg/json_converter/parse.h"
#include "pkg/model/errorm/interface.h"
#include "pkg/model/errorm/stack.h"

namespace errorm {

using ojson = nlohmann::ordered_json;

KBLinkInfoV1 KBLinkInfo::ToV1() const { return {line_tag, ser_code, version, build, product, os}; }
KBLinkInfo KBLinkInfoV1::ToV2() const { return {line_tag, ser_code, version, build, product, os}; }

ErrorPtr Domain::From(errorm::Code code, const core::Error& err) const {
  if (!err) return nullptr;
  auto rec = std::make_shared<Error>();
  rec->domain = *this;
  rec->code = std::move(code);
  rec->message = err.text();
  rec->WithCausesFrom(err);
  return rec;
}

core::Error Domain::Wrap(errorm::Code code, const core::Error& err) const {
  if (!err) return {};
  auto rec = std::make_shared<Error>();
  rec->domain = *this;
  rec->code = std::move(code);
  rec->message = err.text();
  return MakeDomainError(std::move(rec), err);
}

ErrorPtr Error::Clone() const { return std::make_shared<Error>(*this); }

__attribute__((noinline)) Error& Error::WithStack(int skip) {
  // +1: the frame of WithStack itself.
  ojson j;
  to_json(j, CurrentStack(skip + 1));
  debug["stack"] = j.dump();
  return *this;
}

Error& Error::WithCausesFrom(const core::Error& err) {
  ojson j;
  to_json(j, ExtractCauses(err));
  debug["causes"] = j.dump();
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
  if (err) copy->message = copy->message.empty() ? err.text() : copy->message + ": " + err.text();
  return MakeDomainError(std::move(copy), err);
}

core::Error Error::Interface(const ErrorPtr& rec) {
  if (!rec) return {};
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

namespace {

void WriteRawMap(ojson& j, const char* key, const std::map<std::string, std::string>& m) {
  if (m.empty()) return;
  ojson obj = ojson::object();
  for (const auto& [k, raw] : m) {
    // Kept values are valid JSON; anything else is written as a JSON string of its text.
    ojson v = ojson::parse(raw, nullptr, false);
    obj[k] = v.is_discarded() ? ojson(raw) : std::move(v);
  }
  j[key] = std::move(obj);
}

std::map<std::string, std::string> ReadRawMap(const ojson& j) {
  std::map<std::string, std::string> m;
  if (j.is_null()) return m;
  if (!j.is_object()) throw nlohmann::detail::type_error::create(302, "object expected", &j);
  for (const auto& [k, v] : j.items()) m[k] = v.dump();
  return m;
}

template <class Link>
void WriteLink(ojson& j, const Link& l, const char* const keys[6]) {
  ojson o = ojson::object();
  o[keys[0]] = l.line_tag;
  o[keys[1]] = l.ser_code;
  o[keys[2]] = l.version;
  o[keys[3]] = l.build;
  o[keys[4]] = l.product;
  o[keys[5]] = l.os;
  j = std::move(o);
}

template <class Link>
Link ReadLink(const ojson& j, const char* const keys[6]) {
  Link l;
  if (!j.is_object()) throw nlohmann::detail::type_error::create(302, "object expected", &j);
  auto str = [&](const char* k, std::string& out) {
    if (auto it = j.find(k); it != j.end() && !it->is_null()) out = it->template get<std::string>();
  };
  str(keys[0], l.line_tag);
  str(keys[1], l.ser_code);
  str(keys[2], l.version);
  if (auto it = j.find(keys[3]); it != j.end() && !it->is_null()) {
    const std::optional<int64_t> build = json_converter::ToInt64(*it);
    if (!build) {
      throw nlohmann::detail::type_error::create(302, "build is not a 64-bit integer", &*it);
    }
    l.build = *build;
  }
  str(keys[4], l.product);
  str(keys[5], l.os);
  return l;
}

constexpr const char* kLinkKeys[6] = {"line_tag", "ser_code", "version", "build", "product", "os"};
constexpr const char* kLinkKeysV1[6] = {"lineTag", "serCode", "version", "build", "product", "os"};

std::string Str(const ojson& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return it->get<std::string>();
}

// The record with the keys of both dialects.
struct Working {
  std::string domain, code, message, reason;
  ContextInfo context;
  DebugInfo debug;
  std::optional<KBLinkInfo> kb_link;
  std::optional<KBLinkInfoV1> kb_link_v1;
};

Working Decode(const ojson& j) {
  if (!j.is_object()) throw nlohmann::detail::type_error::create(302, "object expected", &j);
  Working w;
  w.domain = Str(j, "domain");
  w.code = Str(j, "code");
  w.message = Str(j, "message");
  w.reason = Str(j, "reason");
  if (auto it = j.find("context"); it != j.end()) w.context = ReadRawMap(*it);
  if (auto it = j.find("debug"); it != j.end()) w.debug = ReadRawMap(*it);
  if (auto it = j.find("kb_link"); it != j.end() && !it->is_null()) {
    w.kb_link = ReadLink<KBLinkInfo>(*it, kLinkKeys);
  }
  if (auto it = j.find("kbLink"); it != j.end() && !it->is_null()) {
    w.kb_link_v1 = ReadLink<KBLinkInfoV1>(*it, kLinkKeysV1);
  }
  return w;
}

// A context value that decodes as a JSON string.
std::optional<std::string> ContextString(const ContextInfo& ctx, const char* key) {
  auto it = ctx.find(key);
  if (it == ctx.end()) return std::nullopt;
  ojson v = ojson::parse(it->second, nullptr, false);
  if (v.is_discarded() || !v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

void Apply(Working w, Error& e) {
  if (!w.kb_link && w.kb_link_v1) w.kb_link = w.kb_link_v1->ToV2();
  if (w.reason == w.code) {
    w.reason.clear();
    if (auto effect = ContextString(w.context, "effect_str")) w.reason = "[" + *effect + "]";
    if (auto cause = ContextString(w.context, "cause_str")) {
      w.reason = w.reason.empty() ? "[" + *cause + "]" : w.reason + ": [" + *cause + "]";
    }
  }
  if (w.message.empty() && !w.reason.empty()) w.message = w.reason;
  e.domain = std::move(w.domain);
  e.code = std::move(w.code);
  e.message = std::move(w.message);
  e.context = std::move(w.context);
  e.debug = std::move(w.debug);
  e.kb_link = std::move(w.kb_link);
}

}  // namespace

void to_json(ojson& j, const Error& e) {
  j = ojson::object();
  j["domain"] = e.domain.str();
  j["code"] = e.code;
  if (!e.message.empty()) j["message"] = e.message;
  WriteRawMap(j, "context", e.context);
  WriteRawMap(j, "debug", e.debug);
  if (e.kb_link) WriteLink(j["kb_link"], *e.kb_link, kLinkKeys);
}

void to_json(ojson& j, const ErrorV1& e) {
  j = ojson::object();
  j["domain"] = e.domain.str();
  j["code"] = e.code;
  if (!e.reason.empty()) j["reason"] = e.reason;
  WriteRawMap(j, "context", e.context);
  WriteRawMap(j, "debug", e.debug);
  if (e.kb_link) WriteLink(j["kbLink"], *e.kb_link, kLinkKeysV1);
}

void from_json(const ojson& j, Error& e) { Apply(Decode(j), e); }

void to_json(ojson& j, const Stack& s) {
  j = ojson::array();
  for (const StackFrame& f : s) {
    ojson o = ojson::object();
    if (!f.file.empty()) o["file"] = f.file;
    if (f.line != 0) o["line"] = f.line;
    if (!f.name.empty()) o["name"] = f.name;
    j.push_back(std::move(o));
  }
}

void to_json(ojson& j, const Causes& c) {
  j = ojson::array();
  for (const Cause& cause : c) {
    ojson o = ojson::object();
    if (!cause.message.empty()) o["message"] = cause.message;
    if (!cause.stack.empty()) to_json(o["stack"], cause.stack);
    j.push_back(std::move(o));
  }
}

std::string Error::MarshalJSON() const {
  ojson j;
  to_json(j, *this);
  return j.dump();
}

std::string ErrorV1::MarshalJSON() const {
  ojson j;
  to_json(j, *this);
  return j.dump();
}

core::Error Error::UnmarshalJSON(std::string_view data) {
  auto parsed = json_converter::ParseOrdered(data);
  if (!parsed.ok()) return parsed.error();
  try {
    Apply(Decode(*parsed), *this);
    return {};
  } catch (const nlohmann::json::exception& ex) {
    return core::New(ex.what());
  }
}

core::Result<std::optional<std::string>> Value(const ErrorPtr& rec) {
  if (!rec) return std::optional<std::string>();
  try {
    return std::optional<std::string>(rec->MarshalJSON());
  } catch (const nlohmann::json::exception& ex) {
    return errorx::WithStack(core::New(ex.what()));
  }
}

namespace {

// The value's type name as the error text shows it.
struct TypeName {
  std::string operator()(const std::monostate&) const { return "nil"; }
  std::string operator()(const std::string&) const { return "string"; }
  std::string operator()(const std::vector<uint8_t>&) const { return "[]uint8"; }
  std::string operator()(int64_t) const { return "int64"; }
  std::string operator()(double) const { return "float64"; }
  std::string operator()(bool) const { return "bool"; }
};

}  // namespace

core::Error Error::Scan(const ColumnValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return {};
  std::string_view data;
  if (auto* s = std::get_if<std::string>(&v)) {
    data = *s;
  } else if (auto* b = std::get_if<std::vector<uint8_t>>(&v)) {
    data = std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
  } else {
    return core::New("unsupported type " + std::visit(TypeName{}, v));
  }
  return errorx::WithStack(UnmarshalJSON(data));
}

logcore::Field LogField(std::string key, const Error& e) {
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
