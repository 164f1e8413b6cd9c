/*
 * Parses a version text and a build text into a Version, and formats Version and AppInfo back to
 * text. ParseVersion splits the version at every '.', requires exactly three parts, and converts
 * each part, then the build, with the local Atoi, which accepts one optional sign followed by
 * decimal digits only. Each layer wraps the failure below it, so New's error text chains its own
 * prefix, the version or build prefix and the Atoi text.
 */
#include "pkg/app_info/app_info.h"

#include <charconv>
#include <vector>

#include "pkg/strx/strx.h"

namespace app_info {

std::string Version::String() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + "+" +
         std::to_string(build);
}

std::string AppInfo::String() const { return name + "/" + version.String(); }

namespace {

// A decimal integer with an optional sign, with the usual integer parser's error texts.
core::Result<int64_t> Atoi(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto fail = [&](const char* why) {
    return core::New("strconv.Atoi: parsing " + strx::Quote(s) + ": " + why);
  };
  if (digits.empty()) return fail("invalid syntax");
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  (void)p;
  // Below zero the int64 range reaches 2^63, so "-9223372036854775808" parses while the same
  // digits without the sign are out of range.
  const uint64_t limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  // Every char is a digit at this point, so from_chars fails only when the value overflows uint64.
  if (ec != std::errc() || v > limit) return fail("value out of range");
  // Negating in uint64 and converting modulo 2^64 turns v = 5 into -5 and v = 2^63 into the int64
  // minimum.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

core::Result<Version> ParseVersion(std::string_view version, std::string_view build) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = version.find('.', start);
    // With no further dot, substr with npos takes the rest of the text; "1..0" yields an empty
    // middle part, which Atoi rejects as invalid syntax.
    parts.push_back(version.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) {
    return core::New("parse version invalid input version: " + std::string(version));
  }
  Version v;
  int64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto n = Atoi(parts[static_cast<size_t>(i)]);
    if (!n.ok()) return core::Wrap(n.error(), "parse version string -> int conversion failed");
    *fields[i] = *n;
  }
  core::Error build_err;
  if (build.empty()) {
    build_err = core::New("parse build empty build number");
  } else if (auto b = Atoi(build); !b.ok()) {
    build_err = core::Wrap(b.error(), "parse build number string -> int conversion failed");
  } else {
    v.build = *b;
  }
  if (build_err) return core::Wrap(build_err, "parse build version failed");
  return v;
}

}  // namespace

core::Result<AppInfo> New(std::string_view name, std::string_view version, std::string_view build) {
  auto v = ParseVersion(version, build);
  if (!v.ok()) return core::Wrap(v.error(), "app info creation failed");
  if (name.empty()) return core::New("app info creation failed: app name empty");
  return AppInfo{std::string(name), *v};
}

}  // namespace app_info
