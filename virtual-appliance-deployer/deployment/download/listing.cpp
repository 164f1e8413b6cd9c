#include "virtual-appliance-deployer/deployment/download/listing.h"

#include <fmt/format.h>

#include <optional>
#include <set>

#include "pkg/strx/strx.h"

namespace download {

namespace {

constexpr std::string_view kLinkStart = "a href=\"";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// [a-z0-9_./:-] under (?i).
bool IsPathChar(char c) {
  c = Lower(c);
  return (c >= 'a' && c <= 'z') || IsDigit(c) || c == '_' || c == '.' || c == '/' || c == ':' ||
         c == '-';
}

size_t DigitsAt(std::string_view s, size_t i) {
  size_t n = 0;
  while (i + n < s.size() && IsDigit(s[i + n])) ++n;
  return n;
}

// The first position at or after `from` where kLinkStart begins, or npos.
size_t FindLinkStart(std::string_view s, size_t from, bool fold) {
  if (!fold) return s.find(kLinkStart, from);
  for (size_t i = from; i + kLinkStart.size() <= s.size(); ++i) {
    size_t k = 0;
    while (k < kLinkStart.size() && Lower(s[i + k]) == kLinkStart[k]) ++k;
    if (k == kLinkStart.size()) return i;
  }
  return std::string_view::npos;
}

struct Match {
  std::string captured;
  size_t end = 0;  // one past the closing quote
};

// ([0-9]{2}\.[0-9]{1,2}\.[0-9]+)/" at `q`. Digits and dots exclude each other, so there is at
// most one way to match.
std::optional<Match> VersionAt(std::string_view s, size_t q) {
  size_t i = q;
  if (DigitsAt(s, i) != 2) return std::nullopt;
  i += 2;
  if (i >= s.size() || s[i] != '.') return std::nullopt;
  ++i;
  size_t month = DigitsAt(s, i);
  if (month < 1 || month > 2) return std::nullopt;
  i += month;
  if (i >= s.size() || s[i] != '.') return std::nullopt;
  ++i;
  size_t build = DigitsAt(s, i);
  if (build == 0) return std::nullopt;
  i += build;
  if (s.substr(i, 2) != "/\"") return std::nullopt;
  return Match{std::string(s.substr(q, i - q)), i + 2};
}

// [a-z0-9_./:-]+/([0-9]+)/" at `q`. The closing quote is outside the class, so it can only be
// the first character after the run of path characters; within the run the two last slashes
// then decide: digits between them, and at least one character before the first.
std::optional<Match> BuildAt(std::string_view s, size_t q) {
  size_t j = q;
  while (j < s.size() && IsPathChar(s[j])) ++j;
  if (j >= s.size() || s[j] != '"') return std::nullopt;
  std::string_view run = s.substr(q, j - q);
  if (run.size() < 3 || run.back() != '/') return std::nullopt;
  size_t before = run.rfind('/', run.size() - 2);
  if (before == std::string_view::npos || before == 0) return std::nullopt;
  std::string_view digits = run.substr(before + 1, run.size() - before - 2);
  if (digits.empty() || DigitsAt(digits, 0) != digits.size()) return std::nullopt;
  return Match{std::string(digits), j + 1};
}

template <class At>
std::vector<std::string> FindAll(std::string_view body, bool fold, At at) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t start = FindLinkStart(body, pos, fold);
    if (start == std::string_view::npos) break;
    if (auto m = at(body, start + kLinkStart.size())) {
      out.push_back(std::move(m->captured));
      pos = m->end;
    } else {
      pos = start + 1;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> FindVersionLinks(std::string_view body) {
  return FindAll(body, false, VersionAt);
}

std::vector<std::string> FindBuildLinks(std::string_view body) {
  return FindAll(body, true, BuildAt);
}

core::Result<std::vector<KelpVersion>> ParseKelpVersions(std::string_view body) {
  std::vector<std::string> links = FindVersionLinks(body);
  if (links.empty()) return core::New("no kelp versions found in directory listing");
  std::vector<KelpVersion> out;
  std::set<std::string> seen;
  for (std::string& text : links) {
    if (!seen.insert(text).second) continue;
    // The pattern gives three dot-separated digit runs; only a run too long for 64 bits
    // fails to convert.
    size_t d1 = text.find('.');
    size_t d2 = text.find('.', d1 + 1);
    std::string_view t(text);
    auto year = ParseDecimal(t.substr(0, d1));
    auto month = ParseDecimal(t.substr(d1 + 1, d2 - d1 - 1));
    auto build = ParseDecimal(t.substr(d2 + 1));
    if (!year || !month || !build) continue;
    out.push_back(KelpVersion{*year, *month, *build, std::move(text)});
  }
  if (out.empty()) return core::New("no valid kelp versions parsed from directory listing");
  return out;
}

core::Result<std::vector<int64_t>> ParseBuildsInBranch(std::string_view body,
                                                       std::string_view branch) {
  std::vector<int64_t> out;
  for (const std::string& text : FindBuildLinks(body)) {
    auto n = ParseDecimal(text);
    if (!n) {
      return core::Wrap(core::New(fmt::format("parsing {}: value out of range", strx::Quote(text))),
                        fmt::format("failed to parse builds for branch {}", strx::Quote(branch)));
    }
    out.push_back(*n);
  }
  if (out.empty())
    return core::New(fmt::format("no builds found in branch {}", strx::Quote(branch)));
  return out;
}

}  // namespace download
