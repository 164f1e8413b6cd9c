// The domain error record: the domain that defines the code, the code, a human message, and
// optional context, debug data and a knowledge-base link. Two JSON dialects: the current one
// and the legacy one (ErrorV1).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/jsonrec/codec.h"
#include "pkg/logcore/field.h"

namespace errorm {

using Code = std::string;
using ContextKey = std::string;
using DebugKey = std::string;

class Error;
using ErrorPtr = std::shared_ptr<Error>;

// {domain, code}; equal when both are.
struct Kind {
  std::string domain;
  Code code;
  friend bool operator==(const Kind&, const Kind&) = default;
};

class Domain {
 public:
  Domain() = default;
  Domain(std::string name) : name_(std::move(name)) {}  // NOLINT: a domain is its name
  Domain(const char* name) : name_(name) {}             // NOLINT
  const std::string& str() const { return name_; }
  operator const std::string&() const { return name_; }  // NOLINT
  friend bool operator==(const Domain&, const Domain&) = default;

  // A new record with this domain, `code` and the error's text as message, its debug "causes"
  // set from the error's chain; none for none.
  ErrorPtr From(Code code, const core::Error& err) const;
  // A domain error over a new record {this domain, code, the error's text}, with `err` as its
  // cause; none for none.
  core::Error Wrap(Code code, const core::Error& err) const;
  errorm::Kind Kind(Code code) const { return {name_, std::move(code)}; }

 private:
  std::string name_;
};

// Raw JSON values (their compact text) by key, written with the keys in ascending order.
using ContextInfo = std::map<ContextKey, std::string>;
using DebugInfo = std::map<DebugKey, std::string>;

struct KBLinkInfoV1;

struct KBLinkInfo {
  std::string line_tag;
  std::string ser_code;
  std::string version;
  int64_t build = 0;
  std::string product;
  std::string os;
  KBLinkInfoV1 ToV1() const;
  friend bool operator==(const KBLinkInfo&, const KBLinkInfo&) = default;
};

struct KBLinkInfoV1 {
  std::string line_tag;
  std::string ser_code;
  std::string version;
  int64_t build = 0;
  std::string product;
  std::string os;
  KBLinkInfo ToV2() const;
  friend bool operator==(const KBLinkInfoV1&, const KBLinkInfoV1&) = default;
};

struct StackFrame {
  std::string file;
  int64_t line = 0;
  std::string name;
  friend bool operator==(const StackFrame&, const StackFrame&) = default;
};
using Stack = std::vector<StackFrame>;

struct Cause {
  std::string message;
  Stack stack;
  friend bool operator==(const Cause&, const Cause&) = default;
};
using Causes = std::vector<Cause>;

class ErrorV1;

// A database column value as the database layer hands it over: NULL, text, bytes, or another
// kind of value (which a record cannot be read from).
using ColumnValue =
    std::variant<std::monostate, std::string, std::vector<uint8_t>, int64_t, double, bool>;

class Error {
 public:
  Domain domain;
  Code code;
  std::string message;
  ContextInfo context;
  DebugInfo debug;
  std::optional<KBLinkInfo> kb_link;

  errorm::Kind Kind() const { return {domain.str(), code}; }

  // A copy of `rec`, with its message extended by the error's text ("<message>: <text>", or
  // the text alone for an empty message), as a domain error with `err` as cause. None for no
  // record; a domain error over the unchanged copy, without cause, for no error.
  static core::Error Wrap(const ErrorPtr& rec, const core::Error& err);
  // A domain error over the record itself, without cause; none for none.
  static core::Error Interface(const ErrorPtr& rec);

  // A deep copy.
  ErrorPtr Clone() const;
  // Sets debug "stack" to the call stack of the caller of WithStack, skipping `skip` further
  // frames; returns this same record.
  Error& WithStack(int skip);
  // Sets debug "causes" to the causes of the error's chain; returns this same record.
  Error& WithCausesFrom(const core::Error& err);

  // The least the legacy dialect needs: the message becomes the reason, the link is converted
  // field by field, the rest is copied.
  ErrorV1 ToV1() const;

  // The JSON of the current dialect.
  std::string MarshalJSON() const;
  // Reads either dialect; on a decoding error the record is left unchanged.
  core::Error UnmarshalJSON(std::string_view data);

  // Database column: Scan reads a column value (NULL leaves the record as it is).
  core::Error Scan(const ColumnValue& v);

  friend bool operator==(const Error&, const Error&) = default;
};

// Database column: the record's JSON as bytes, or NULL (nullopt) for no record.
core::Result<std::optional<std::string>> Value(const ErrorPtr& rec);

// The legacy dialect.
class ErrorV1 {
 public:
  Domain domain;
  Code code;
  std::string reason;
  ContextInfo context;
  DebugInfo debug;
  std::optional<KBLinkInfoV1> kb_link;

  errorm::Kind Kind() const { return {domain.str(), code}; }
  // A domain error over a new record {domain, code, reason as message, context, debug, link
  // converted}, without cause; none for none.
  static core::Error Interface(const std::shared_ptr<ErrorV1>& rec);
  std::string MarshalJSON() const;
  friend bool operator==(const ErrorV1&, const ErrorV1&) = default;
};

// The JSON of a stack: objects of "file", "line" and "name", each left out when empty.
constexpr auto JsonFields(jsonrec::Tag<StackFrame>) {
  return jsonrec::Fields(jsonrec::OmitEmpty("file", &StackFrame::file),
                         jsonrec::OmitEmpty("line", &StackFrame::line),
                         jsonrec::OmitEmpty("name", &StackFrame::name));
}

constexpr auto JsonFields(jsonrec::Tag<Cause>) {
  return jsonrec::Fields(jsonrec::OmitEmpty("message", &Cause::message),
                         jsonrec::OmitEmpty("stack", &Cause::stack));
}

// The record as a log field: an object of "domain", "code" and, when set, "message".
logcore::Field LogField(std::string key, const Error& e);
// The legacy record as a log field: "domain", "code" and, when set, "reason".
logcore::Field LogField(std::string key, const ErrorV1& e);

}  // namespace errorm

// Records embedded in other JSON documents (a task's result). Either record is read from
// either dialect; each is written in its own.
template <>
struct jsonrec::ValueCodec<errorm::Error> {
  static core::Error Decode(const nlohmann::json& j, errorm::Error& out, const Caps& caps);
  static core::Error Decode(const nlohmann::ordered_json& j, errorm::Error& out, const Caps& caps);
  static void Encode(nlohmann::ordered_json& j, const errorm::Error& e);
};

template <>
struct jsonrec::ValueCodec<errorm::ErrorV1> {
  static core::Error Decode(const nlohmann::json& j, errorm::ErrorV1& out, const Caps& caps);
  static core::Error Decode(const nlohmann::ordered_json& j, errorm::ErrorV1& out,
                            const Caps& caps);
  static void Encode(nlohmann::ordered_json& j, const errorm::ErrorV1& e);
};
