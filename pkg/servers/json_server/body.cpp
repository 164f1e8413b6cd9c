#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "pkg/http/server/target.h"
#include "pkg/json_converter/quote.h"
#include "pkg/servers/json_server/json_server.h"

namespace json_server {

const core::Error kBodyTooLarge = core::New("request body too large");

namespace {

// "+" is a space, "%XX" a byte; the first malformed escape is named in the error.
core::Result<std::string> UnescapeQueryPart(std::string_view s) {
  std::string spaced(s);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  if (auto decoded = server::PercentDecode(spaced)) return *decoded;
  for (std::size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 1)) {
    std::string_view escape = s.substr(i, 3);
    if (!server::PercentDecode(escape) || escape.size() < 3) {
      return core::New("invalid URL escape \"" + std::string(escape) + "\"");
    }
  }
  return core::New("invalid URL escape");
}

}  // namespace

core::Result<QueryValues> ParseQuery(std::string_view raw) {
  QueryValues values;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (part.find(';') != std::string_view::npos) {
      return core::New("invalid semicolon separator in query");
    }
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    auto key = UnescapeQueryPart(part.substr(0, eq));
    if (!key.ok()) return key.error();
    std::string_view raw_value = eq == std::string_view::npos ? "" : part.substr(eq + 1);
    auto value = UnescapeQueryPart(raw_value);
    if (!value.ok()) return value.error();
    values[*key].push_back(std::move(*value));
  }
  return values;
}

std::string FirstValue(const QueryValues& values, const std::string& name) {
  auto it = values.find(name);
  if (it == values.end() || it->second.empty()) return {};
  return it->second.front();
}

core::Result<std::string> DecodeBody(const std::string& body, bool gzip, std::size_t limit) {
  if (!gzip) {
    if (body.size() > limit) return kBodyTooLarge;
    return body;
  }
  // A body without a gzip header (its magic bytes and the rest of its ten bytes) is taken as
  // it stands.
  if (body.size() < 10 || static_cast<unsigned char>(body[0]) != 0x1f ||
      static_cast<unsigned char>(body[1]) != 0x8b) {
    if (body.size() > limit) return kBodyTooLarge;
    return body;
  }
  z_stream zs{};
  // 16 + MAX_WBITS: a gzip stream only.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return core::New("failed to start gzip decoder");
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  std::string out;
  // One byte more than the limit tells a body at the limit from one past it: inflating stops
  // there, so a small body that inflates to gigabytes costs no more than the limit.
  out.resize(limit + 1);
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  for (;;) {
    int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (zs.avail_out == 0) return kBodyTooLarge;
    if (rc == Z_DATA_ERROR) {
      return core::New(std::string("gzip: invalid data: ") + (zs.msg ? zs.msg : "corrupt input"));
    }
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0)) {
      return core::New("unexpected EOF");
    }
    if (rc != Z_OK) return core::New("gzip: failed to inflate");
  }
  out.resize(out.size() - zs.avail_out);
  if (out.size() > limit) return kBodyTooLarge;
  return out;
}

namespace {

// `text`, a JSON text the library wrote, with <, > and & escaped: they can stand only inside
// its strings.
void AppendWithHTMLEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
}

// Writes `value` as the library's compact dump() writes it, with <, > and & escaped in its
// strings, in one pass straight into `out` (no dump to copy and scan again). False when a
// string or key is not valid UTF-8; `out` then holds part of the text.
bool AppendCompact(std::string& out, const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  constexpr auto kHTML = json_converter::Escape::kHTMLToo;
  switch (value.type()) {
    case Type::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const nlohmann::ordered_json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (!json_converter::AppendQuoted(out, key, kHTML)) return false;
        out.push_back(':');
        if (!AppendCompact(out, item)) return false;
      }
      out.push_back('}');
      return true;
    }
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.get_ref<const nlohmann::ordered_json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (!AppendCompact(out, item)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Type::string:
      return json_converter::AppendQuoted(
          out, value.get_ref<const nlohmann::ordered_json::string_t&>(), kHTML);
    case Type::null:
      out += "null";
      return true;
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      return true;
    case Type::number_integer:
    case Type::number_unsigned: {
      char digits[24];
      const char* end = value.is_number_unsigned()
                            ? std::to_chars(digits, digits + sizeof digits,
                                            value.get<nlohmann::ordered_json::number_unsigned_t>())
                                  .ptr
                            : std::to_chars(digits, digits + sizeof digits,
                                            value.get<nlohmann::ordered_json::number_integer_t>())
                                  .ptr;
      out.append(digits, static_cast<size_t>(end - digits));
      return true;
    }
    default:
      // Doubles (the library's shortest round-trip digits), binary values and the discarded
      // value are rare in answers: the library writes them.
      AppendWithHTMLEscaped(out, value.dump());
      return true;
  }
}

}  // namespace

core::Result<std::string> EncodeJSON(const nlohmann::ordered_json& value) {
  std::string out;
  try {
    if (AppendCompact(out, value)) return out;
    // Text that is not UTF-8: the library's dump names the first bad byte in its error.
    out.clear();
    AppendWithHTMLEscaped(out, value.dump());
  } catch (const nlohmann::json::exception& ex) {
    return core::New(ex.what());
  }
  return out;
}

}  // namespace json_server
