/*
 * Implements the task manager record helpers. It parses ids sent as strings, gives finished tasks
 * an error form and provides the duration and raw-JSON codecs. It turns outgoing bodies into
 * compact JSON and supplies the jsonrec value codecs for ids and for `Progress`. `Progress` shares
 * one JSON object between its counts and its details. Decoding therefore reads the same object
 * twice, and encoding merges two encoded objects into one.
 */
#include "pkg/clients/taskmanager/tmapi/records.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "pkg/errorx/errorx.h"
#include "pkg/jsonrec/record.h"
#include "pkg/model/errorm/interface.h"
#include "pkg/strx/strx.h"

namespace tmapi {

// `IsTaskConflictError` matches these with `core::Is`, so a wrapped `kTaskConflict` still matches.
const core::Error kTaskConflict = core::New("task state conflict");
const core::Error kTaskNotFound = core::New("task not found");

bool IsTaskConflictError(const core::Error& err) { return core::Is(err, kTaskConflict); }

core::Result<int64_t> ParseStringIntID(std::string_view text) {
  std::string_view digits = text;
  // `std::from_chars` accepts a leading '-' but not '+', so one '+' is stripped first. Error
  // messages still quote the full original text.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || (digits.front() == '-' && digits.size() == 1)) {
    return core::New(fmt::format("invalid id {}", strx::Quote(text)));
  }
  int64_t v = 0;
  // Worked cases: "+42" gives 42 and "-7" gives -7. "9223372036854775808" fails with
  // `result_out_of_range`.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The end check rejects trailing characters: "12a" stops after "12" and is refused.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return core::New(fmt::format("invalid id {}", strx::Quote(text)));
  }
  return v;
}

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The keys of a progress that are its own; those of its details sit beside them.
struct ProgressCounts {
  int64_t total = 0;
  int64_t current = 0;
};

// "total" is always written; "current" is left out when it is 0.
constexpr auto JsonFields(jsonrec::Tag<ProgressCounts>) {
  return jsonrec::Fields(jsonrec::Optional("total", &ProgressCounts::total),
                         jsonrec::OmitEmpty("current", &ProgressCounts::current));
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
    // A domain error becomes the cause, built from a shared copy, so `Unwrap` reaches it. Without
    // one, `cause_` stays empty.
    if (domain_error_) {
      cause_ = errorm::ErrorV1::Interface(std::make_shared<errorm::ErrorV1>(*domain_error_));
    }
  }

  std::string Text() const override {
    // Example: id 42, type "backup", code "failed" gives "task 42 of type backup failed with
    // result code" followed by the quoted code.
    std::string s = fmt::format("task {} of type {} failed with result code {}", id_.value, type_,
                                strx::Quote(code_));
    if (!domain_error_) return s;
    const errorm::ErrorV1& d = *domain_error_;
    s += fmt::format(": domain={} code={}", d.domain.str(), d.code);
    if (!d.reason.empty()) s += " reason=" + strx::Quote(d.reason);
    if (!d.context.empty()) {
      s += " context=map[";
      bool first = true;
      // Entries are written as key:value, separated by single spaces, in the order the map yields
      // them.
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
  // Only "ok" and "warning" mean success; any other code, the empty one included, yields an error
  // with a stack.
  if (result.code == "ok" || result.code == "warning") return {};
  return errorx::WithStack(core::Make<TaskErrorNode>(result.code, id_string, type, result.error));
}

core::Error DurationText::Decode(const json& j, Duration& out) const {
  // A JSON number is a type mismatch, not a count of nanoseconds. Only text such as "1m30s" is
  // accepted.
  if (!j.is_string()) return jsonrec::Mismatch("a duration text", j.type_name());
  auto d = strx::ParseDuration(j.get_ref<const std::string&>());
  if (!d.ok()) return jsonrec::Failure(d.error().text());
  out = *d;
  return {};
}

void DurationText::Encode(ojson& j, const Duration& d) const { j = strx::FormatDuration(d); }

core::Error RawJSON::Decode(const json& j, std::string& out, const jsonrec::Caps& caps) const {
  // Delegates to `jsonrec::RawText`, so the header does not pull in its include.
  return jsonrec::RawText{}.Decode(j, out, caps);
}

void RawJSON::Encode(ojson& j, const std::string& text) const {
  jsonrec::RawText{}.Encode(j, text);
}

namespace {
// Compact output with no indent and non-ASCII kept as is. Invalid UTF-8 is replaced instead of
// making the dump throw.
std::string Dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }
}  // namespace

std::string Marshal(const ExecutionResult& r) { return Dump(jsonrec::Encode(r)); }
std::string Marshal(const ActivityCreateArgs& a) { return Dump(jsonrec::Encode(a)); }
std::string Marshal(const ConsumerPostArgs& a) { return Dump(jsonrec::Encode(a)); }
std::string Marshal(const ProgressDetails& d) { return Dump(jsonrec::Encode(d)); }

}  // namespace tmapi

namespace jsonrec {

core::Error ValueCodec<tmapi::StringIntID>::Decode(const nlohmann::json& j, tmapi::StringIntID& out,
                                                   const Caps&) {
  // An id sent as the JSON number 5 is a mismatch here; only the string "5" decodes.
  if (!j.is_string()) return Mismatch("a string of decimal digits", j.type_name());
  auto id = tmapi::ParseStringIntID(j.get_ref<const std::string&>());
  if (!id.ok()) return Failure(id.error().text());
  out.value = *id;
  return {};
}

void ValueCodec<tmapi::StringIntID>::Encode(nlohmann::ordered_json& j,
                                            const tmapi::StringIntID& id) {
  j = id.String();
}

core::Error ValueCodec<tmapi::TaskID>::Decode(const nlohmann::json& j, tmapi::TaskID& out,
                                              const Caps& caps) {
  // Unlike `StringIntID`, task and activity ids use the plain int64 codec, which reads them as
  // JSON numbers.
  return ValueCodec<int64_t>::Decode(j, out.value, caps);
}

void ValueCodec<tmapi::TaskID>::Encode(nlohmann::ordered_json& j, const tmapi::TaskID& id) {
  j = id.value;
}

core::Error ValueCodec<tmapi::ActivityID>::Decode(const nlohmann::json& j, tmapi::ActivityID& out,
                                                  const Caps& caps) {
  return ValueCodec<int64_t>::Decode(j, out.value, caps);
}

void ValueCodec<tmapi::ActivityID>::Encode(nlohmann::ordered_json& j, const tmapi::ActivityID& id) {
  j = id.value;
}

core::Error ValueCodec<tmapi::Progress>::Decode(const nlohmann::json& j, tmapi::Progress& out,
                                                const Caps&) {
  // The counts start from the current values, so an absent "total" or "current" keeps what `out`
  // already held.
  tmapi::ProgressCounts counts{out.total, out.current};
  if (core::Error err = DecodeFields(j, counts)) return err;
  if (core::Error err = DecodeFields(j, out.details)) return err;
  // The counts are written into `out` only after the details also decoded without error.
  out.total = counts.total;
  out.current = counts.current;
  return {};
}

void ValueCodec<tmapi::Progress>::Encode(nlohmann::ordered_json& j, const tmapi::Progress& p) {
  EncodeFields(j, tmapi::ProgressCounts{p.total, p.current});
  nlohmann::ordered_json details;
  EncodeFields(details, p.details);
  // The details' keys are copied into the same object after "total" and "current". An empty detail
  // adds nothing, since every member is omitted when empty.
  for (auto& [key, value] : details.items()) j[key] = std::move(value);
}

}  // namespace jsonrec
