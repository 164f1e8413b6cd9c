// Writes each record as one systemd journal entry: MESSAGE, PRIORITY, LOGGER, CODE_FILE,
// CODE_LINE and one journal field per record field (its key upper-cased, characters other than
// letters, digits and "_" turned into "_"). Errors add KEY_VERBOSE with their detailed form;
// objects and lists are written as JSON, durations as seconds.
//
// The journal library sends each entry as one datagram; when no journald socket exists it
// reports success and the entry is lost. The library is loaded when the driver is chosen, not
// linked: it brings five libraries of its own (gcrypt, gpg-error, lz4, lzma, cap) that every
// start of the daemon would otherwise load and relocate, though only the journald driver uses
// them.
#pragma once

#include <sys/uio.h>

#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/logcore/record.h"

namespace logx {

class JournaldSink final : public logcore::Sink {
 public:
  // Loads the journal library (once per process); the error says why it could not be.
  static core::Error Load();
  // Opens the library of that file name and finds the entry point, without keeping it for the
  // sinks: how a missing or wrong library is reported.
  static core::Error LoadFrom(const char* soname);

  // A sink made when the library could not be loaded drops every entry (Load tells why).
  JournaldSink();

  void Write(logcore::Record record) override;

  // The journal field name for a record key ("exe-info" -> "EXE_INFO").
  static std::string FieldName(std::string_view key);
  // syslog priority of a level (error 3, warn 4, info 6, debug 7).
  static int Priority(logcore::Level level);

 private:
  using SendFunc = int (*)(const struct iovec*, int);
  SendFunc send_ = nullptr;
};

}  // namespace logx
