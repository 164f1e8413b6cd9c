// The codec of a task argument's list of quota limits, in which a null item is a limit that is
// off. Include it only in the .cpp that decodes: it brings in the full JSON library.
//
//   jsonrec::Optional("quota_limits", &TaskArgument::quota_limits).With(models::LimitListCodec{})
#pragma once

#include <vector>

#include "connector/internal/unit/taskunit/models/quota_limit.h"
#include "pkg/jsonrec/record.h"

namespace models {

struct LimitListCodec {
  template <class J>
  core::Error Decode(const J& j, std::vector<QuotaLimit>& out) const {
    if (!j.is_array()) return jsonrec::Mismatch("an array", j.type_name());
    std::vector<QuotaLimit> limits(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      if (j[i].is_null()) continue;
      if (core::Error err = jsonrec::DecodeInto(j[i], limits[i])) return jsonrec::AtIndex(err, i);
    }
    out = std::move(limits);
    return {};
  }
  template <class J>
  void Encode(J& j, const std::vector<QuotaLimit>& limits) const {
    jsonrec::ValueCodec<std::vector<QuotaLimit>>::Encode(j, limits);
  }
};

}  // namespace models
