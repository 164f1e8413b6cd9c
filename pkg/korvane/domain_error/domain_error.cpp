#include "pkg/korvane/domain_error/domain_error.h"

#include <nlohmann/json.hpp>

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

template <class J>
void Write(J& j, const DomainError& e) {
  j = J::object();
  j["domain"] = e.domain.str();
  j["code"] = e.code;
  if (!e.message.empty()) j["message"] = e.message;
  if (e.context) j["context"] = J::parse(*e.context);
  if (e.kb_link) j["kb_link"] = J::parse(*e.kb_link);
  if (e.debug) {
    J d = J::object();
    d["msg"] = e.debug->msg;
    if (e.debug->origin) d["origin"] = J::parse(*e.debug->origin);
    j["debug"] = std::move(d);
  }
}

template <class J>
std::string Str(const J& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? std::string() : it->template get<std::string>();
}

template <class J>
std::optional<std::string> Raw(const J& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->dump();
}

template <class J>
void Read(const J& j, DomainError& e) {
  DomainError out;
  out.domain = Str(j, "domain");
  out.code = Str(j, "code");
  out.message = Str(j, "message");
  out.context = Raw(j, "context");
  out.kb_link = Raw(j, "kb_link");
  if (auto it = j.find("debug"); it != j.end() && !it->is_null()) {
    out.debug = Debug{Str(*it, "msg"), Raw(*it, "origin")};
  }
  e = std::move(out);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const DomainError& e) { Write(j, e); }
void from_json(const nlohmann::ordered_json& j, DomainError& e) { Read(j, e); }
void to_json(nlohmann::json& j, const DomainError& e) {
  nlohmann::ordered_json o;
  Write(o, e);
  j = nlohmann::json::parse(o.dump());
}
void from_json(const nlohmann::json& j, DomainError& e) { Read(j, e); }

}  // namespace domain_error
