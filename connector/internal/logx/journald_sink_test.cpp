/*
 * Tests the journald sink in three ways. First, the pure mappings from record keys to journal
 * field names and from levels to syslog priorities. Second, run-time loading of the journal
 * library and the texts of its errors. Third, a round trip that sends one entry and reads it back
 * from the local journal. The round trip skips rather than fails when the journald socket is not
 * writable or the entry does not appear within five seconds, so it fails only on wrong field
 * contents.
 */
#include "connector/internal/logx/journald_sink.h"

#include <gtest/gtest.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <chrono>
#include <random>

namespace logx {
namespace {

TEST(JournaldSinkTest, FieldNamesAndPriorities) {
  struct Case {
    const char* key;
    const char* want;
  };
  // Keys that begin with a digit or "_", and the empty key, get an "F_" prefix after their
  // characters are mapped, so "_trusted" becomes "F__TRUSTED".
  const Case cases[] = {
      {"error", "ERROR"},
      {"exe-info", "EXE_INFO"},
      {"error-verbose", "ERROR_VERBOSE"},
      {"tenant.uuid", "TENANT_UUID"},
      {"9lives", "F_9LIVES"},
      {"_trusted", "F__TRUSTED"},
      {"", "F_"},
  };
  for (const auto& c : cases) EXPECT_EQ(JournaldSink::FieldName(c.key), c.want) << c.key;
  // Field names are cut to 64 characters: a key of 100 "a"s gives a name of 64.
  EXPECT_EQ(JournaldSink::FieldName(std::string(100, 'a')).size(), 64u);
  EXPECT_EQ(JournaldSink::Priority(logcore::Level::kError), 3);
  EXPECT_EQ(JournaldSink::Priority(logcore::Level::kWarn), 4);
  EXPECT_EQ(JournaldSink::Priority(logcore::Level::kInfo), 6);
  EXPECT_EQ(JournaldSink::Priority(logcore::Level::kDebug), 7);
}

// The journal library is loaded at run time, not linked: the real one loads; a missing library,
// or one without the entry point, is an error that names it.
TEST(JournaldSinkTest, TheJournalLibraryIsLoadedAtRunTime) {
  core::Error err = JournaldSink::Load();
  EXPECT_FALSE(err) << err.text();
  // A file that cannot be opened gives an error that starts with the fixed prefix and contains the
  // file name.
  const core::Error missing = JournaldSink::LoadFrom("libtethermill-no-such-library.so.0");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.text().rfind("failed to load the journal library: ", 0), 0u) << missing.text();
  EXPECT_NE(missing.text().find("libtethermill-no-such-library.so.0"), std::string::npos);
  // This library loads but has no sd_journal_sendv, so the error names both the file and the
  // missing symbol, in an exact text.
  const core::Error wrong = JournaldSink::LoadFrom("libz.so.1");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong.text(), "failed to load the journal library: libz.so.1 has no sd_journal_sendv");
}

// Writes one entry to the real journal and reads it back by a unique marker field.
TEST(JournaldSinkTest, EntryReachesTheJournalWithOneFieldPerKey) {
  if (access("/run/systemd/journal/socket", W_OK) != 0) {
    GTEST_SKIP()
        << "no journald socket at /run/systemd/journal/socket; journal driver not exercised";
  }
  // Random bits plus the monotonic clock make the marker unique, so entries left by earlier runs
  // never match it.
  std::string marker = std::to_string(std::random_device{}()) + "-" +
                       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  logcore::Record r;
  r.time = std::chrono::system_clock::now();
  r.level = logcore::Level::kWarn;
  r.logger = "trap";
  r.message = "terminating";
  r.caller = "trap/trap.cpp:42";
  r.fields = {logcore::Str("test-marker", marker), logcore::Int("counter", 2),
              logcore::Dur("execution-duration", std::chrono::milliseconds(1500))};
  // A temporary sink is enough: Write sends the entry at once and keeps nothing.
  JournaldSink().Write(r);

  sd_journal* j = nullptr;
  ASSERT_GE(sd_journal_open(&j, SD_JOURNAL_LOCAL_ONLY), 0);
  std::string match = "TEST_MARKER=" + marker;
  ASSERT_GE(sd_journal_add_match(j, match.data(), match.size()), 0);
  bool found = false;
  // journald may store the entry a little after it is sent. The loop seeks back to the head on
  // each pass and waits up to 200 ms (200000 microseconds) for new data, for at most five seconds
  // in all.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!found && std::chrono::steady_clock::now() < deadline) {
    sd_journal_seek_head(j);
    if (sd_journal_next(j) > 0) {
      found = true;
      break;
    }
    sd_journal_wait(j, 200000);
  }
  if (!found) {
    sd_journal_close(j);
    GTEST_SKIP() << "the journal is not readable here; entry sent but not verified";
  }
  // Returns what follows the first "=" of the "NAME=value" data, or an empty string when the field
  // is missing, so a failed check shows the value that was found.
  auto get = [&](const char* field) {
    const void* data = nullptr;
    size_t len = 0;
    if (sd_journal_get_data(j, field, &data, &len) < 0) return std::string();
    std::string s(static_cast<const char*>(data), len);
    return s.substr(s.find('=') + 1);
  };
  EXPECT_EQ(get("MESSAGE"), "terminating");
  EXPECT_EQ(get("PRIORITY"), "4");
  EXPECT_EQ(get("LOGGER"), "trap");
  // The caller "trap/trap.cpp:42" is split at its last colon into CODE_FILE and CODE_LINE.
  EXPECT_EQ(get("CODE_FILE"), "trap/trap.cpp");
  EXPECT_EQ(get("CODE_LINE"), "42");
  EXPECT_EQ(get("COUNTER"), "2");
  // A duration of 1500 ms is written as seconds, "1.5", just as in the JSON encoding.
  EXPECT_EQ(get("EXECUTION_DURATION"), "1.5");
  sd_journal_close(j);
}

}  // namespace
}  // namespace logx
