/*
 * Times bind as UTC text; traces mask secrets before printing NULL or the value.
 */
#include "connector/internal/database/param.h"

#include "connector/internal/database/pgtime.h"

namespace database {

Param Param::Time(TimePoint t) { return Param{FormatTimestamp(t)}; }

std::string TraceText(const Param& p) {
  if (p.secret) return "[masked]";
  if (!p.value) return "NULL";
  return *p.value;
}

}  // namespace database
