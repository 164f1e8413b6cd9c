// Times as the identity service writes them, and their codec for the wire records of the
// cluster's services (the networking and image services write the same forms).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/core/result.h"
#include "pkg/json_converter/rfc3339.h"
#include "pkg/jsonrec/decode_error.h"

namespace keystone {

using Time = std::chrono::system_clock::time_point;

// Reads a time as the identity service writes it: "2015-11-09T01:42:57.527363Z", with or
// without a fraction and a zone ("2016-11-06T15:32:17.000000" is UTC), or with an offset
// ("+02:00").
core::Result<Time> ParseTime(std::string_view text);

// A record member of type Time read with ParseTime; written as RFC 3339 in UTC. For an
// optional member: .With(jsonrec::Each<keystone::ServiceTime>{}).
struct ServiceTime {
  template <class J>
  core::Error Decode(const J& j, Time& out) const {
    if (!j.is_string()) return jsonrec::Mismatch("a time string", j.type_name());
    auto t = ParseTime(j.template get_ref<const std::string&>());
    if (!t.ok()) return t.error();
    out = *t;
    return {};
  }
  template <class J>
  void Encode(J& j, const Time& t) const {
    j = json_converter::FormatRFC3339Nano(t);
  }
};

}  // namespace keystone
