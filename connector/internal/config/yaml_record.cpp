/*
 * Turns YAML nodes into member values for YamlRecordReader. Each Value overload first checks the
 * node's shape, then decodes it, and writes to out only on success, so a failed field leaves the
 * member as it was. Fail builds every error from the place in the file, the key path and a fixed
 * description, never the scalar itself. CountEntries keeps one running total across every list a
 * reader visits, so a single reader bounds the entries of a whole file.
 */
#include "connector/internal/config/yaml_record.h"

#include <utility>

#include "pkg/strx/strx.h"
#include "pkg/strx/utf8.h"

namespace config {

std::string YamlPlace(const YAML::Mark& mark) {
  if (mark.is_null()) return {};
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) +
         ": ";
}

core::Error YamlRecordReader::Fail(const YAML::Node& n, const std::string& path,
                                   const std::string& what) {
  // The text is built as place, then path and ": ", then what. An empty path, as at the top node,
  // leaves out its part.
  std::string text = YamlPlace(n.Mark());
  if (!path.empty()) text += path + ": ";
  text += what;
  return core::New(std::move(text));
}

core::Error YamlRecordReader::Scalar(const YAML::Node& n, const std::string& path,
                                     const char* kind) {
  if (n.IsScalar()) return {};
  return Fail(n, path, std::string("expected ") + kind);
}

core::Error YamlRecordReader::Text(const YAML::Node& n, const std::string& path,
                                   const jsonrec::Caps& caps) {
  if (core::Error err = Scalar(n, path, "a text")) return err;
  // Refused by its key without showing it: it may be a password.
  if (!strx::ValidUTF8(n.Scalar())) return Fail(n, path, "not valid UTF-8 text");
  // A max_len of 0 means no cap. Length is counted in bytes, so a character of three UTF-8 bytes
  // counts as 3.
  if (caps.max_len != 0 && n.Scalar().size() > caps.max_len) {
    return Fail(n, path,
                "text of " + std::to_string(n.Scalar().size()) + " bytes is longer than " +
                    std::to_string(caps.max_len));
  }
  return {};
}

core::Error YamlRecordReader::Value(const YAML::Node& n, const std::string& path,
                                    const jsonrec::Caps& caps, std::string& out) {
  if (core::Error err = Text(n, path, caps)) return err;
  out = n.Scalar();
  return {};
}

core::Error YamlRecordReader::Value(const YAML::Node& n, const std::string& path,
                                    const jsonrec::Caps& caps, core::Secret& out) {
  if (core::Error err = Text(n, path, caps)) return err;
  out = core::Secret(n.Scalar());
  return {};
}

core::Error YamlRecordReader::Value(const YAML::Node& n, const std::string& path,
                                    const jsonrec::Caps&, int& out) {
  if (core::Error err = Scalar(n, path, "an integer")) return err;
  // The library's conversion says no by returning false; it throws only for a node that is
  // no scalar, which was checked above.
  int value = 0;
  // Decoding into a local keeps out unchanged when decoding fails.
  if (!YAML::convert<int>::decode(n, value)) return Fail(n, path, "cannot decode as an integer");
  out = value;
  return {};
}

core::Error YamlRecordReader::Value(const YAML::Node& n, const std::string& path,
                                    const jsonrec::Caps&, bool& out) {
  if (core::Error err = Scalar(n, path, "a boolean")) return err;
  bool value = false;
  if (!YAML::convert<bool>::decode(n, value)) return Fail(n, path, "cannot decode as a boolean");
  out = value;
  return {};
}

core::Error YamlRecordReader::Value(const YAML::Node& n, const std::string& path,
                                    const jsonrec::Caps&, std::chrono::nanoseconds& out) {
  if (core::Error err = Scalar(n, path, "a duration")) return err;
  auto parsed = strx::ParseDuration(n.Scalar());
  // The parser's message quotes the value, and a value in the wrong place may be a secret.
  if (!parsed.ok()) return Fail(n, path, "cannot decode as a duration such as 30s, 15m or 1h30m");
  out = *parsed;
  return {};
}

core::Error YamlRecordReader::CountEntries(const YAML::Node& n, const std::string& path,
                                           const jsonrec::Caps& caps) {
  // Each list's size is added before either cap is tested, so a refused list still counts. The
  // total is only ever added to, so a reader reused for a second file carries its count over. For
  // example, with a limit of 4, lists of 3 and then 2 entries fail at the second list.
  list_entries_ += n.size();
  if (list_entries_ > max_list_entries_) {
    return Fail(n, path,
                "more than " + std::to_string(max_list_entries_) + " list entries in the file");
  }
  // A max_items of 0 means no per-list cap. The file-wide total is tested first, so when both caps
  // are exceeded the total's message wins.
  if (caps.max_items != 0 && n.size() > caps.max_items) {
    return Fail(
        n, path,
        std::to_string(n.size()) + " items are more than " + std::to_string(caps.max_items));
  }
  return {};
}

}  // namespace config
