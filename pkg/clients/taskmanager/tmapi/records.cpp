#include "pkg/clients/taskmanager/tmapi/records.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "pkg/errorx/errorx.h"
#include "pkg/json_converter/fields.h"
#include "pkg/json_converter/rfc3339.h"
#include "pkg/jsonrec/record.h"
#include "pkg/model/errorm/interface.h"
#include "pkg/strx/strx.h"

namespace tmapi {

const core::Error kTaskConflict = core::New("task state conflict");
const core::Error kTaskNotFound = core::New("task not found");

bool IsTaskConflictError(const core::Error& err) { return core::Is(err, kTaskConflict); }

core::Result<int64_t> ParseStringIntID(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || (digits.front() == '-' && digits.size() == 1)) {
    return core::New(fmt::format("invalid id {}", strx::Quote(text)));
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return core::New(fmt::format("invalid id {}", strx::Quote(text)));
  }
  return v;
}

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

void ReadStr(const json& j, const char* key, std::string& out) {
  json_converter::ReadField(j, key, out);
}

void ReadBool(const json& j, const char* key, bool& out) { json_converter::ReadField(j, key, out); }

void ReadInt(const json& j, const char* key, int64_t& out) { json_converter::ReadInt(j, key, out); }

void ReadID(const json& j, const char* key, StringIntID& out) {
  const json* v = json_converter::Present(j, key);
  if (v == nullptr) return;
  if (!v->is_string()) {
    throw std::invalid_argument(std::string("\"") + key + "\" is not a string of digits");
  }
  auto id = ParseStringIntID(v->get_ref<const std::string&>());
  if (!id.ok()) throw std::invalid_argument(std::string("\"") + key + "\": " + id.error().text());
  out.value = *id;
}

void ReadDuration(const json& j, const char* key, Duration& out) {
  const json* v = json_converter::Present(j, key);
  if (v == nullptr) return;
  if (!v->is_string()) throw std::invalid_argument(std::string("\"") + key + "\" is not a text");
  auto d = strx::ParseDuration(v->get_ref<const std::string&>());
  if (!d.ok()) throw std::invalid_argument(std::string("\"") + key + "\": " + d.error().text());
  out = *d;
}

void ReadTime(const json& j, const char* key, Timestamp& out) {
  core::TimePoint t;
  if (json_converter::Present(j, key) == nullptr) return;
  json_converter::ReadField(j, key, t);
  out = t;
}

// A raw JSON member kept as its compact text; absent stays empty.
void ReadRaw(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  out = it->dump();
}

void ReadStrings(const json& j, const char* key, std::vector<std::string>& out) {
  json_converter::ReadField(j, key, out);
}

LinkedResource ReadResource(const json& j) {
  json_converter::ExpectObject(j, "linked resource");
  LinkedResource r;
  ReadStr(j, "id", r.id);
  ReadStr(j, "type", r.type);
  ReadStr(j, "name", r.name);
  return r;
}

void ReadResourceField(const json& j, const char* key, std::optional<LinkedResource>& out) {
  if (const json* v = json_converter::Present(j, key)) out = ReadResource(*v);
}

Actor ReadActor(const json& j, const char* key) {
  Actor a;
  const json* v = json_converter::Present(j, key);
  if (v == nullptr) return a;
  json_converter::ExpectObject(*v, "actor");
  ReadStr(*v, "id", a.id);
  ReadStr(*v, "clusterId", a.cluster_id);
  return a;
}

Tenant ReadTenant(const json& j, const char* key) {
  Tenant t;
  const json* v = json_converter::Present(j, key);
  if (v == nullptr) return t;
  json_converter::ExpectObject(*v, "tenant");
  ReadStr(*v, "id", t.id);
  ReadStr(*v, "uuid", t.uuid);
  ReadStr(*v, "name", t.name);
  ReadStr(*v, "locator", t.locator);
  return t;
}

Progress ReadProgress(const json& j, const char* key) {
  Progress p;
  const json* v = json_converter::Present(j, key);
  if (v == nullptr) return p;
  json_converter::ExpectObject(*v, "progress");
  ReadInt(*v, "total", p.total);
  ReadInt(*v, "current", p.current);
  ReadInt(*v, "bytesProcessed", p.details.bytes_processed);
  ReadInt(*v, "bytesSaved", p.details.bytes_saved);
  if (const json* s = json_converter::Present(*v, "processingSpeed")) {
    if (!s->is_number()) throw std::invalid_argument("\"processingSpeed\" is not a number");
    p.details.processing_speed = s->get<double>();
  }
  ReadDuration(*v, "leftTime", p.details.left_time);
  if (const json* b = json_converter::Present(*v, "bottleneck")) {
    json_converter::ExpectObject(*b, "bottleneck");
    ExecutionBottleneck eb;
    ReadInt(*b, "source", eb.source);
    ReadInt(*b, "destination", eb.destination);
    ReadInt(*b, "processing", eb.processing);
    p.details.bottleneck = eb;
  }
  return p;
}

errorm::ErrorV1 ReadErrorV1(const json& j) {
  json_converter::ExpectObject(j, "error");
  errorm::Error rec;
  if (core::Error e = rec.UnmarshalJSON(j.dump())) {
    throw std::invalid_argument("\"error\": " + e.text());
  }
  return rec.ToV1();
}

void WriteDetails(ojson& j, const ProgressDetails& d) {
  if (d.bytes_processed != 0) j["bytesProcessed"] = d.bytes_processed;
  if (d.bytes_saved != 0) j["bytesSaved"] = d.bytes_saved;
  if (d.processing_speed != 0) j["processingSpeed"] = d.processing_speed;
  if (d.left_time.count() != 0) j["leftTime"] = strx::FormatDuration(d.left_time);
  if (d.bottleneck) {
    ojson b = ojson::object();
    if (d.bottleneck->source != 0) b["source"] = d.bottleneck->source;
    if (d.bottleneck->destination != 0) b["destination"] = d.bottleneck->destination;
    if (d.bottleneck->processing != 0) b["processing"] = d.bottleneck->processing;
    j["bottleneck"] = std::move(b);
  }
}

// Raw JSON text placed as a value; text that is not JSON is written as a JSON string, so
// that the body stays valid whatever the caller handed over.
ojson RawValue(const std::string& raw) {
  try {
    return ojson::parse(raw);
  } catch (const std::exception&) {
    return ojson(raw);
  }
}

// The error form of a finished task.
class TaskErrorNode final : public core::ErrorNode {
 public:
  TaskErrorNode(std::string code, StringIntID id, std::string type,
                std::optional<errorm::ErrorV1> domain_error)
      : code_(std::move(code)),
        id_(id),
        type_(std::move(type)),
        domain_error_(std::move(domain_error)) {
    if (domain_error_) {
      cause_ = errorm::ErrorV1::Interface(std::make_shared<errorm::ErrorV1>(*domain_error_));
    }
  }

  std::string Text() const override {
    std::string s = fmt::format("task {} of type {} failed with result code {}", id_.value, type_,
                                strx::Quote(code_));
    if (!domain_error_) return s;
    const errorm::ErrorV1& d = *domain_error_;
    s += fmt::format(": domain={} code={}", d.domain.str(), d.code);
    if (!d.reason.empty()) s += " reason=" + strx::Quote(d.reason);
    if (!d.context.empty()) {
      s += " context=map[";
      bool first = true;
      for (const auto& [k, v] : d.context) {
        if (!first) s += " ";
        first = false;
        s += k + ":" + v;
      }
      s += "]";
    }
    if (d.kb_link) {
      s += fmt::format(
          " kb-link=[line-tag: {}, sercode: {}, version: {}, build: {}, product: {}, os: {}]",
          d.kb_link->line_tag, d.kb_link->ser_code, d.kb_link->version, d.kb_link->build,
          d.kb_link->product, d.kb_link->os);
    }
    return s;
  }

  core::Error Unwrap() const override { return cause_; }

 private:
  std::string code_;
  StringIntID id_;
  std::string type_;
  std::optional<errorm::ErrorV1> domain_error_;
  core::Error cause_;  // kept: the error chain hands out pointers into it
};

}  // namespace

core::Error TaskData::Error() const {
  if (result.code == "ok" || result.code == "warning") return {};
  return errorx::WithStack(core::Make<TaskErrorNode>(result.code, id_string, type, result.error));
}

void to_json(ojson& j, const LinkedResource& r) {
  j = ojson::object();
  j["id"] = r.id;
  if (!r.type.empty()) j["type"] = r.type;
  if (!r.name.empty()) j["name"] = r.name;
}

void to_json(ojson& j, const Progress& p) {
  j = ojson::object();
  j["total"] = p.total;
  if (p.current != 0) j["current"] = p.current;
  WriteDetails(j, p.details);
}

void to_json(ojson& j, const ProgressDetails& d) {
  j = ojson::object();
  WriteDetails(j, d);
}

void to_json(ojson& j, const ExecutionResult& r) {
  j = ojson::object();
  j["code"] = r.code;
  if (r.error) j["error"] = jsonrec::Encode(*r.error);
  if (!r.warnings.empty()) {
    ojson w = ojson::array();
    for (const auto& e : r.warnings) w.push_back(jsonrec::Encode(e));
    j["warnings"] = std::move(w);
  }
  if (!r.payload.empty()) j["payload"] = RawValue(r.payload);
}

void to_json(ojson& j, const ActivityCreateArgs& a) {
  j = ojson::object();
  if (!a.uuid.empty()) j["uuid"] = a.uuid;
  j["type"] = a.type;
  j["taskId"] = a.task_id.value;
  if (a.parent_activity_id.value != 0) j["parentActivityId"] = a.parent_activity_id.value;
  if (!a.tags.empty()) j["tags"] = a.tags;
  if (a.progress) j["progress"] = *a.progress;
  if (a.resource) j["resource"] = *a.resource;
  j["state"] = a.state;
  if (!a.details.empty()) j["details"] = RawValue(a.details);
}

void to_json(ojson& j, const ConsumerPostArgs& a) {
  j = ojson::object();
  j["queues"] = a.queues;
  if (a.timeout.count() != 0) j["timeout"] = strx::FormatDuration(a.timeout);
  if (a.qos != 0) j["qos"] = a.qos;
}

void from_json(const json& j, ExecutionResult& r) {
  json_converter::ExpectObject(j, "execution result");
  ReadStr(j, "code", r.code);
  if (const json* e = json_converter::Present(j, "error")) r.error = ReadErrorV1(*e);
  if (const json* w = json_converter::Present(j, "warnings")) {
    if (!w->is_array()) throw std::invalid_argument("\"warnings\" is not a list");
    for (const json& e : *w) r.warnings.push_back(ReadErrorV1(e));
  }
  ReadRaw(j, "payload", r.payload);
}

void from_json(const json& j, TaskData& t) {
  json_converter::ExpectObject(j, "task");
  ReadID(j, "idString", t.id_string);
  ReadStr(j, "uuid", t.uuid);
  ReadStr(j, "type", t.type);
  ReadStr(j, "queue", t.queue);
  ReadStr(j, "priority", t.priority);
  ReadDuration(j, "heartBeatInterval", t.heartbeat_interval);
  ReadDuration(j, "queueTimeout", t.queue_timeout);
  ReadDuration(j, "ackTimeout", t.acknowledgement_timeout);
  ReadDuration(j, "execTimeout", t.execution_timeout);
  ReadDuration(j, "lifeTime", t.lifetime);
  ReadInt(j, "maxAssignCount", t.max_assignment_count);
  ReadBool(j, "cancellable", t.cancellable);
  ReadStr(j, "startedByUser", t.started_by_user);
  ReadResourceField(j, "policy", t.policy);
  t.progress = ReadProgress(j, "progress");
  ReadResourceField(j, "resource", t.resource);
  ReadStrings(j, "tags", t.tags);
  if (const json* a = json_converter::Present(j, "affinity")) {
    json_converter::ExpectObject(*a, "affinity");
    TaskAffinity aff;
    ReadStr(*a, "agentId", aff.agent_id);
    ReadStr(*a, "clusterId", aff.cluster_id);
    t.affinity = aff;
  }
  ReadRaw(j, "argument", t.argument);
  ReadRaw(j, "context", t.context);
  ReadStr(j, "state", t.state);
  t.issuer = ReadActor(j, "issuer");
  ReadTime(j, "enqueuedAt", t.enqueued_at);
  ReadTime(j, "assignedAt", t.assigned_at);
  ReadTime(j, "startedAt", t.started_at);
  ReadTime(j, "updatedAt", t.updated_at);
  ReadTime(j, "completedAt", t.completed_at);
  ReadInt(j, "assignCount", t.assignment_count);
  ReadBool(j, "cancelRequested", t.cancel_requested);
  t.executor = ReadActor(j, "executor");
  t.tenant = ReadTenant(j, "tenant");
  if (const json* r = json_converter::Present(j, "result")) from_json(*r, t.result);
}

void from_json(const json& j, ActivityData& a) {
  json_converter::ExpectObject(j, "activity");
  ReadID(j, "idString", a.id_string);
  ReadStr(j, "uuid", a.uuid);
  ReadStr(j, "type", a.type);
  ReadInt(j, "taskId", a.task_id.value);
  ReadInt(j, "parentActivityId", a.parent_activity_id.value);
  a.progress = ReadProgress(j, "progress");
  ReadStrings(j, "tags", a.tags);
  ReadResourceField(j, "policy", a.policy);
  ReadResourceField(j, "resource", a.resource);
  ReadStr(j, "state", a.state);
  ReadRaw(j, "details", a.details);
  ReadStr(j, "startedByUser", a.started_by_user);
  ReadRaw(j, "context", a.context);
  ReadTime(j, "createdAt", a.created_at);
  ReadTime(j, "startedAt", a.started_at);
  ReadTime(j, "updatedAt", a.updated_at);
  ReadTime(j, "completedAt", a.completed_at);
  a.executor = ReadActor(j, "executor");
  a.tenant = ReadTenant(j, "tenant");
  if (const json* r = json_converter::Present(j, "result")) from_json(*r, a.result);
}

void from_json(const json& j, ConsumerPostArgs& a) {
  json_converter::ExpectObject(j, "long-poll request");
  ReadStrings(j, "queues", a.queues);
  ReadDuration(j, "timeout", a.timeout);
  ReadInt(j, "qos", a.qos);
}

namespace {
std::string Dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }
}  // namespace

std::string Marshal(const ExecutionResult& r) { return Dump(ojson(r)); }
std::string Marshal(const ActivityCreateArgs& a) { return Dump(ojson(a)); }
std::string Marshal(const ConsumerPostArgs& a) { return Dump(ojson(a)); }
std::string Marshal(const ProgressDetails& d) { return Dump(ojson(d)); }

}  // namespace tmapi
