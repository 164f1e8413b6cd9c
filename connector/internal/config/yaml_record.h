// Reading a record from a YAML tree by its field table, the same table shape as the JSON
// records (pkg/jsonrec/field.h), found by argument-dependent lookup as YamlFields:
//
//   constexpr auto YamlFields(jsonrec::Tag<LogConfig>) {
//     return jsonrec::Fields(jsonrec::Optional("level", &LogConfig::level),
//                            jsonrec::Optional("driver", &LogConfig::driver));
//   }
//   YamlRecordReader reader(/*max_list_entries=*/1 << 16);
//   core::Error err = reader.Read(node, "log", log);
//
// A missing or null value leaves an optional member as it was (and fails a required one);
// unknown keys are ignored. An error starts with the place in the file and names the path of
// keys ("line 5, column 19: a.b[0].name: expected a text"), never the value found there: a
// value in the wrong place may be a password.
//
// Members may be texts, secrets, int, bool, durations, lists of these and records with tables
// of their own. Caps: max_len holds texts (also the texts inside a list), max_items lists.
// Custom codecs (.With) and NullIsValue have no meaning here.
#pragma once

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/secret.h"
#include "pkg/jsonrec/field.h"

namespace config {

// A type with a YAML field table.
template <class T>
concept YamlRecord = requires {
  YamlFields(jsonrec::Tag<T>{});
};

// "line N, column M: " of a node from the file, empty for a node with no place.
std::string YamlPlace(const YAML::Mark& mark);

class YamlRecordReader {
 public:
  // Aliases let a small file repeat a list inside a list any number of times, so the list
  // entries taken in total are bounded (aliases counted each time they are used), not only the
  // bytes of the file.
  explicit YamlRecordReader(size_t max_list_entries) : max_list_entries_(max_list_entries) {}

  // Reads `n` into `out`, which keeps what the file does not give. `path` is the key path of
  // `n` ("" at the top). yaml-cpp may throw on a malformed tree; the caller catches that.
  template <YamlRecord T>
  core::Error Read(const YAML::Node& n, const std::string& path, T& out) {
    if (!n.IsDefined() || n.IsNull()) return {};
    if (!n.IsMap()) return Fail(n, path, "expected a mapping");
    core::Error err;
    std::apply([&](const auto&... f) { ((err = ReadField(n, path, f, out)).ok() && ...); },
               YamlFields(jsonrec::Tag<T>{}));
    return err;
  }

 private:
  template <class T, class M, class C>
  core::Error ReadField(const YAML::Node& map, const std::string& path,
                        const jsonrec::Field<T, M, C>& f, T& out) {
    static_assert(std::is_same_v<C, jsonrec::Auto>, "a YAML field is read by its member's type");
    const std::string key(f.key);
    const YAML::Node child = map[key];
    const std::string child_path = path.empty() ? key : path + "." + key;
    if (!child.IsDefined() || child.IsNull()) {
      if (f.rule != jsonrec::Rule::kRequired) return {};
      return Fail(child.IsDefined() ? child : map, child_path,
                  child.IsDefined() ? "required value is null" : "required key is missing");
    }
    return Value(child, child_path, f.caps, out.*f.member);
  }

  static core::Error Fail(const YAML::Node& n, const std::string& path, const std::string& what);
  static core::Error Scalar(const YAML::Node& n, const std::string& path, const char* kind);
  // A UTF-8 text within the cap; texts go into JSON requests, headers and logs.
  static core::Error Text(const YAML::Node& n, const std::string& path, const jsonrec::Caps& caps);

  static core::Error Value(const YAML::Node& n, const std::string& path, const jsonrec::Caps& caps,
                           std::string& out);
  static core::Error Value(const YAML::Node& n, const std::string& path, const jsonrec::Caps& caps,
                           core::Secret& out);
  static core::Error Value(const YAML::Node& n, const std::string& path, const jsonrec::Caps&,
                           int& out);
  static core::Error Value(const YAML::Node& n, const std::string& path, const jsonrec::Caps&,
                           bool& out);
  static core::Error Value(const YAML::Node& n, const std::string& path, const jsonrec::Caps&,
                           std::chrono::nanoseconds& out);

  template <YamlRecord T>
  core::Error Value(const YAML::Node& n, const std::string& path, const jsonrec::Caps&, T& out) {
    return Read(n, path, out);
  }

  template <class T>
  core::Error Value(const YAML::Node& n, const std::string& path, const jsonrec::Caps& caps,
                    std::vector<T>& out) {
    if (!n.IsSequence()) return Fail(n, path, "expected a list");
    if (core::Error err = CountEntries(n, path, caps)) return err;
    out.clear();
    out.resize(n.size());
    for (size_t i = 0; i < n.size(); ++i) {
      const YAML::Node item = n[i];
      const std::string item_path = path + "[" + std::to_string(i) + "]";
      // A null item stays at its zero value, as a null member does.
      if (item.IsNull()) continue;
      if (core::Error err = Value(item, item_path, caps, out[i])) return err;
    }
    return {};
  }

  core::Error CountEntries(const YAML::Node& n, const std::string& path, const jsonrec::Caps& caps);

  const size_t max_list_entries_;
  size_t list_entries_ = 0;
};

}  // namespace config
