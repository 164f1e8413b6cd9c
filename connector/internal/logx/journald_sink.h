// Writes each record as one systemd journal entry: MESSAGE, PRIORITY, LOGGER, CODE_FILE,
// CODE_LINE and one journal field per record field (its key upper-cased, characters other than
// letters, digits and "_" turned into "_"). Errors add KEY_VERBOSE with their detailed form;
// objects and lists are written as JSON, durations as seconds.
//
// The journal library sends each entry as one datagram; when no journald socket exists it
// reports success and the entry is lost.
#pragma once

#include <string>
#include <string_view>

#include "pkg/logcore/record.h"

namespace logx {

class JournaldSink final : public logcore::Sink {
 public:
  void Write(logcore::Record record) override;

  // The journal field name for a record key ("exe-info" -> "EXE_INFO").
  static std::string FieldName(std::string_view key);
  // syslog priority of a level (error 3, warn 4, info 6, debug 7).
  static int Priority(logcore::Level level);
};

}  // namespace logx
