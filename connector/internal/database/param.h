// A bound statement parameter: its text form, or NULL. Every value reaches the server as a
// bound parameter ($1, $2, ...), never inside the statement text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/uuidx/uuid.h"

namespace database {

using TimePoint = std::chrono::system_clock::time_point;

struct Param {
  std::optional<std::string> value;  // nullopt: NULL
  // A secret (or its encrypted form): statement tracing masks it.
  bool secret = false;

  static Param Null() { return Param{}; }
  static Param Text(std::string s) { return Param{std::move(s)}; }
  static Param Int(int64_t v) { return Param{std::to_string(v)}; }
  static Param Bool(bool v) { return Param{v ? "true" : "false"}; }
  static Param Uuid(const uuidx::UUID& u) { return Param{u.String()}; }
  static Param Time(TimePoint t);
  static Param OptText(const std::optional<std::string>& s) { return s ? Text(*s) : Null(); }
  static Param OptUuid(const std::optional<uuidx::UUID>& u) { return u ? Uuid(*u) : Null(); }
  static Param OptTime(const std::optional<TimePoint>& t) { return t ? Time(*t) : Null(); }
};

using Params = std::vector<Param>;

// The text shown for a parameter in statement traces: the value, "NULL", or a mask for secrets.
std::string TraceText(const Param& p);

}  // namespace database
