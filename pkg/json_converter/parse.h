// Parsing of JSON text that comes from outside the process (HTTP bodies, stored records):
// the size and the nesting depth are capped, so a hostile text ends in an error, never in an
// exhausted stack or memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace json_converter {

// The most bytes a JSON text from outside may have.
inline constexpr size_t kMaxBytes = 1 << 20;
// The deepest nesting of arrays and objects a JSON text from outside may have.
inline constexpr size_t kMaxDepth = 512;

struct Limits {
  size_t max_bytes = kMaxBytes;
  size_t max_depth = kMaxDepth;
};

// Checks the size and the nesting depth of a JSON text without building anything. The depth
// count is exact for every valid JSON text; an invalid one is refused by the parser anyway.
core::Error CheckLimits(std::string_view text, Limits limits = {});

// Our own one-line text for an exception of the JSON library, in place of its message, which
// names the library's internals ("[json.exception.parse_error.101] ...") and quotes the input
// it last read (control characters and all).
// Other exceptions (a record's own conversion) keep their message.
std::string ExceptionText(const std::exception& ex);

// Parses a JSON text within the limits. Errors: the limit that was exceeded, or where the text
// stops being JSON ("invalid JSON text at byte 7", "JSON text ends early").
template <class BasicJson>
core::Result<BasicJson> ParseAs(std::string_view text, Limits limits = {}) {
  if (core::Error err = CheckLimits(text, limits)) return err;
  try {
    return BasicJson::parse(text);
  } catch (const nlohmann::json::parse_error& ex) {
    if (ex.byte > text.size())
      return core::New(text.empty() ? "JSON text is empty" : "JSON text ends early");
    return core::New(ExceptionText(ex));
  } catch (const nlohmann::json::exception& ex) {
    return core::New(ExceptionText(ex));
  }
}

inline core::Result<nlohmann::json> Parse(std::string_view text, Limits limits = {}) {
  return ParseAs<nlohmann::json>(text, limits);
}

inline core::Result<nlohmann::ordered_json> ParseOrdered(std::string_view text,
                                                         Limits limits = {}) {
  return ParseAs<nlohmann::ordered_json>(text, limits);
}

// A JSON number written as an integer that fits in 64 signed bits; nothing for any other
// value, floating-point numbers included (converting those could overflow).
template <class BasicJson>
std::optional<int64_t> ToInt64(const BasicJson& j) {
  if (j.is_number_unsigned()) {
    const uint64_t u = j.template get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (j.is_number_integer()) return j.template get<int64_t>();
  return std::nullopt;
}

}  // namespace json_converter
