#include "pkg/urlx/query.h"

#include "pkg/strx/strx.h"

namespace urlx {

namespace {
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string Values::Get(const std::string& key) const {
  auto it = m_.find(key);
  return it == m_.end() || it->second.empty() ? std::string() : it->second.front();
}

const std::vector<std::string>* Values::Find(const std::string& key) const {
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : &it->second;
}

void Values::Set(const std::string& key, std::string value) { m_[key] = {std::move(value)}; }
void Values::Add(const std::string& key, std::string value) { m_[key].push_back(std::move(value)); }
void Values::SetAll(const std::string& key, std::vector<std::string> values) {
  if (values.empty()) {
    m_.erase(key);
  } else {
    m_[key] = std::move(values);
  }
}
void Values::Del(const std::string& key) { m_.erase(key); }

std::string Values::Encode() const {
  std::string r;
  for (const auto& [k, vs] : m_) {
    for (const auto& v : vs) {
      if (!r.empty()) r += '&';
      r += QueryEscape(k);
      r += '=';
      r += QueryEscape(v);
    }
  }
  return r;
}

core::Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) {
        return core::New("invalid URL escape " + strx::Quote(s.substr(i)));
      }
      int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return core::New("invalid URL escape " + strx::Quote(s.substr(i, 3)));
      }
      r += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      r += ' ';
    } else {
      r += c;
    }
  }
  return r;
}

core::Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

std::string QueryEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string r;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      r += static_cast<char>(c);
    } else if (c == ' ') {
      r += '+';
    } else {
      r += '%';
      r += kHex[c >> 4];
      r += kHex[c & 15];
    }
  }
  return r;
}

namespace {

Values ParseInto(std::string_view q, core::Error& first) {
  Values v;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = core::New("invalid semicolon separator in query");
      continue;
    }
    size_t eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    auto val =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!k.ok() || !val.ok()) {
      if (!first) first = k.ok() ? val.error() : k.error();
      continue;
    }
    v.Add(*k, *val);
  }
  return v;
}

}  // namespace

core::Result<Values> ParseQuery(std::string_view q) {
  core::Error first;
  Values v = ParseInto(q, first);
  if (first) return first;
  return v;
}

Values ParseQueryKeepValid(std::string_view q) {
  core::Error ignored;
  return ParseInto(q, ignored);
}

}  // namespace urlx
