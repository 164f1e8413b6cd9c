#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "pkg/http/server/target.h"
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

core::Result<std::string> EncodeJSON(const nlohmann::ordered_json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception& ex) {
    return core::New(ex.what());
  }
  std::string out;
  out.reserve(text.size());
  // <, > and & can stand only inside strings in a JSON text.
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
  return out;
}

}  // namespace json_server
