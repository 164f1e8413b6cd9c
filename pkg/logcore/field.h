// Typed fields of a log record. Build them with the helpers below:
//   log.Info("server started", {logcore::Str("address", addr), logcore::Int("port", 80)});
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/core/error.h"

namespace logcore {

struct Field;

// A structured object: its fields in order.
using Object = std::vector<Field>;

// A list of texts.
using StringList = std::vector<std::string>;

using FieldValue = std::variant<std::string, std::int64_t, double, bool, std::chrono::nanoseconds,
                                core::Error, Object, StringList>;

struct Field {
  std::string key;
  FieldValue value;
};

inline Field Str(std::string key, std::string value) { return {std::move(key), std::move(value)}; }
inline Field Int(std::string key, std::int64_t value) { return {std::move(key), value}; }
inline Field Float(std::string key, double value) { return {std::move(key), value}; }
inline Field Bool(std::string key, bool value) { return {std::move(key), value}; }
// Written as seconds with a fraction (1.5 s as 1.5).
template <class Rep, class Period>
Field Dur(std::string key, std::chrono::duration<Rep, Period> value) {
  return {std::move(key), std::chrono::duration_cast<std::chrono::nanoseconds>(value)};
}
// An error under the key "error". When the error (or one it wraps) has a detailed form that
// differs from its text, the encoders add it under "error-verbose".
inline Field Err(core::Error err) { return {"error", std::move(err)}; }
inline Field NamedErr(std::string key, core::Error err) { return {std::move(key), std::move(err)}; }
inline Field Obj(std::string key, Object value) { return {std::move(key), std::move(value)}; }
inline Field Strs(std::string key, StringList value) { return {std::move(key), std::move(value)}; }

// The most bytes of one logged text (a message, a field's value, an error's text): a value from
// outside (a tenant name, an echoed body) may be of any size, and a record is written whole to
// the journal or a pipe. What is cut is said at the end of the text.
inline constexpr size_t kMaxValueBytes = 16 << 10;

// `text` cut at kMaxValueBytes (at a character boundary of UTF-8) with "... (N more bytes)"
// appended; unchanged when it is not longer.
std::string Capped(std::string text);

// The detailed form of an error for the "-verbose" companion: the detailed text of the first
// node of the error's tree that offers one (core::DetailedError), when it differs from the
// error's text; empty otherwise (also for no error).
std::string VerboseText(const core::Error& err);

}  // namespace logcore
