/*
 * Tests open synthetic zip archives, served by a fake HTTP download area or written to a temporary
 * directory, and check entries, contents by MD5, the number and kind of range requests, refusals
 * of bad servers and bad data, and recovery after a reset. Other tests feed hand-built end records
 * to CheckDirectoryLimits and Content-Range values to ParseContentRange.
 */
#include "connector/pkg/zipopen/opener.h"

#include <gtest/gtest.h>

#include <memory>

#include "connector/pkg/zipopen/directory_limits.h"
#include "connector/pkg/zipopen/random_access.h"
#include "connector/pkg/zipopen/range_reader.h"
#include "pkg/clocking/clock.h"
#include "testing/appliancefake/download_area.h"
#include "testing/appliancefake/synthetic_zip.h"
#include "testing/digest.h"
#include "testing/error_matchers.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"

namespace zipopen {
namespace {

using appliancefake::ArchiveControl;
using appliancefake::SyntheticZip;
using appliancefake::ZipItem;

// The MD5 of everything `body` gives, read in pieces of `chunk` bytes.
core::Result<std::string> Md5Of(httpc::Body& body, size_t chunk = 65536) {
  // Reading until Read returns 0 covers every piece; a body error is returned as it is, so a test
  // can match its text.
  tmtest::Digest md5("MD5");
  std::string buf(chunk, '\0');
  for (;;) {
    auto n = body.Read(buf.data(), buf.size());
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    md5.Update(buf.data(), *n);
  }
  return md5.Hex();
}

class ZipOpenerTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: the area needs the server, and url_ needs zip_ and
  // control_, so this order must stay.
  httpfake::Server server_;
  appliancefake::DownloadArea area_{server_};
  core::Context ctx_ = core::Context::Background();
  Opener opener_ = NewOpener({WithHTTPClient(httpc::ClientBuilder(clocking::Real()).Build())});
  // Three entries: 5,003 bytes of text, a tiny entry, and a patterned one of (5 << 20) + 123 =
  // 5,243,003 bytes, long enough to need several windows.
  std::shared_ptr<const SyntheticZip> zip_ =
      std::make_shared<const SyntheticZip>(std::vector<ZipItem>{
          ZipItem::Bytes("README.txt", std::string(5000, 'r') + "end", true),
          ZipItem::Bytes("old.qcow2", "small"), ZipItem::Pattern("disk.qcow2", (5 << 20) + 123)});
  std::shared_ptr<ArchiveControl> control_ = std::make_shared<ArchiveControl>();
  std::string url_ = area_.AddArchive("/a/KPXAppliance.zip", zip_, control_);
};

TEST_F(ZipOpenerTest, ReadsEntriesOverRangeRequestsInFewRequests) {
  auto archive = opener_.Open(ctx_, url_);
  ASSERT_OK(archive);
  const auto& entries = (*archive)->Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "README.txt");
  EXPECT_EQ(entries[2].name, "disk.qcow2");
  EXPECT_EQ(entries[2].size, zip_->EntrySize("disk.qcow2"));

  auto readme = (*archive)->OpenEntry(0);
  ASSERT_OK(readme);
  auto text = httpc::ReadAll(**readme);
  ASSERT_OK(text);
  EXPECT_EQ(*text, std::string(5000, 'r') + "end");

  // Requests counted from here belong to reading the disk entry alone.
  const uint64_t before = (*archive)->Requests();
  auto disk = (*archive)->OpenEntry(2);
  ASSERT_OK(disk);
  EXPECT_THAT(Md5Of(**disk), tmtest::IsOkAndHolds(zip_->EntryDigest("disk.qcow2", "MD5")));
  // 5 MiB read in order: windows of 1 MiB, 4 MiB and the rest, never the whole archive at once.
  EXPECT_LE((*archive)->Requests() - before, 3u);
  // Each request the server saw for the archive carried a Range header: none fetched the file
  // whole.
  for (const httpfake::Recorded& r : area_.FileRequests("/a/KPXAppliance.zip")) {
    EXPECT_FALSE(r.headers.Get("Range").empty());
  }
  // The same entry can be read again from its start.
  auto again = (*archive)->OpenEntry(2);
  ASSERT_OK(again);
  // Pieces of 7 bytes cross buffer and chunk edges at odd offsets.
  EXPECT_THAT(Md5Of(**again, 7), tmtest::IsOkAndHolds(zip_->EntryDigest("disk.qcow2", "MD5")));
}

TEST_F(ZipOpenerTest, ServerThatIgnoresRangesIsRefused) {
  // The server counts what the connection accepted: the client's read-ahead and both sides'
  // socket buffers (several MiB on loopback) fill while a loaded client looks at the head.
  // An archive far larger than all of them shows whether the client went on reading.
  auto big = std::make_shared<const SyntheticZip>(
      std::vector<ZipItem>{ZipItem::Pattern("disk.qcow2", uint64_t{256} << 20)});
  auto control = std::make_shared<ArchiveControl>();
  control->ignore_ranges = true;
  EXPECT_THAT(opener_.Open(ctx_, area_.AddArchive("/big/KPXAppliance.zip", big, control)),
              tmtest::ErrorHasText("answered 200 instead of 206: the server ignores ranges"));
  // Nothing but the answer's head was taken: the archive was not downloaded.
  EXPECT_LT(control->bytes.load(), big->Size() / 4);
}

TEST_F(ZipOpenerTest, ConnectionResetMidEntryFailsTheRead) {
  auto archive = opener_.Open(ctx_, url_);
  ASSERT_OK(archive);
  // The first window (1 MiB) passes, the second (4 MiB) is broken off.
  control_->reset_after = 3 << 19;
  control_->resets = 1;
  auto disk = (*archive)->OpenEntry(2);
  ASSERT_OK(disk);
  EXPECT_THAT(Md5Of(**disk), tmtest::ErrorHasText("Connection reset by peer"));
  // A reader opened anew reads the whole entry.
  auto again = (*archive)->OpenEntry(2);
  ASSERT_OK(again);
  // The failed read dropped its window and buffer, so this reader makes fresh requests.
  EXPECT_THAT(Md5Of(**again), tmtest::IsOkAndHolds(zip_->EntryDigest("disk.qcow2", "MD5")));
}

TEST_F(ZipOpenerTest, DataThatDoesNotMatchItsCrcFailsAtTheEnd) {
  auto bad = std::make_shared<const SyntheticZip>(
      std::vector<ZipItem>{ZipItem::Pattern("disk.qcow2", 100000).WithWrongCrc()});
  auto archive = opener_.Open(ctx_, area_.AddArchive("/bad.zip", bad));
  ASSERT_OK(archive);
  auto disk = (*archive)->OpenEntry(0);
  ASSERT_OK(disk);
  // The data reads without error until its end; only the CRC check after the last byte turns the
  // read into an error.
  EXPECT_THAT(Md5Of(**disk), tmtest::ErrorHasText("CRC"));
}

TEST_F(ZipOpenerTest, LocalFilesAndOtherSchemes) {
  tmtest::TempDir dir;
  // The name has a space, so the URL below carries %20 and Open must unescape the path to find the
  // file.
  const std::string path = dir.Write("a b.zip", zip_->ReadRange(0, zip_->Size()));
  auto archive = opener_.Open(ctx_, "file://" + dir.path() + "/a%20b.zip");
  ASSERT_OK(archive);
  EXPECT_EQ((*archive)->Entries().size(), 3u);
  // A local file makes no HTTP requests.
  EXPECT_EQ((*archive)->Requests(), 0u);

  EXPECT_THAT(opener_.Open(ctx_, "ftp://host/a.zip"),
              tmtest::ErrorHasText("unsupported scheme \"ftp\""));
  EXPECT_THAT(opener_.Open(ctx_, "file://" + dir.path() + "/missing.zip"),
              tmtest::ErrorHasText("missing.zip"));
  // 3,000 bytes with no end record pass the directory limits; the zip reader then refuses them.
  dir.Write("junk.zip", std::string(3000, 'j'));
  EXPECT_THAT(opener_.Open(ctx_, "file://" + dir.path() + "/junk.zip"),
              tmtest::ErrorHasText("zip archive: Not a zip archive"));
}

// Bytes of an end record declaring `entries` entries and a directory of `dir_size` bytes.
std::string EndRecord(uint16_t entries, uint32_t dir_size) {
  // 22 bytes: the 4-byte signature, two zero 16-bit disk numbers, the count twice (this disk and
  // in total) as little-endian 16-bit values, the 32-bit directory size, then a zero directory
  // offset and a zero comment length.
  std::string s("PK\x05\x06", 4);
  s += std::string(4, '\0');
  for (int k = 0; k < 2; ++k) s += std::string{char(entries & 0xff), char(entries >> 8)};
  for (int k = 0; k < 4; ++k) s.push_back(char((dir_size >> (8 * k)) & 0xff));
  s += std::string(6, '\0');
  return s;
}

// A zip64 end record (signature, 28 zero bytes, 64-bit count, 64-bit directory size, zero offset),
// then its locator, whose 64-bit field `at` says where the record starts.
std::string Zip64Records(uint64_t at, uint64_t entries, uint64_t dir_size) {
  std::string rec("PK\x06\x06", 4);
  rec += std::string(28, '\0');
  for (int k = 0; k < 8; ++k) rec.push_back(char((entries >> (8 * k)) & 0xff));
  for (int k = 0; k < 8; ++k) rec.push_back(char((dir_size >> (8 * k)) & 0xff));
  rec += std::string(8, '\0');
  std::string loc("PK\x06\x07", 4);
  loc += std::string(4, '\0');
  for (int k = 0; k < 8; ++k) loc.push_back(char((at >> (8 * k)) & 0xff));
  loc += std::string(4, '\0');
  return rec + loc;
}

TEST(DirectoryLimitsTest, RefusesDirectoriesThatWouldNotFit) {
  const std::string pad(1000, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // nullptr: accepted
  };
  // The 1,000-byte pad puts each zip64 record at offset 1000, where its locator points. A count of
  // 0xffff and a size of 0xffffffff in the plain record send the check to the zip64 record; 5,000
  // declared bytes cannot fit in a 1,022-byte archive.
  const std::vector<Case> cases = {
      {"plain archive", pad + EndRecord(3, 200), nullptr},
      {"no end record", pad, nullptr},
      {"directory larger than the archive", pad + EndRecord(3, 5000), "5000 bytes"},
      {"zip64 count beyond the cap",
       pad + Zip64Records(1000, kMaxEntries + 1, 100) + EndRecord(0xffff, 0xffffffff),
       "65537 entries"},
      {"zip64 directory beyond the cap",
       pad + Zip64Records(1000, 10, uint64_t{1} << 40) + EndRecord(0xffff, 0xffffffff),
       "bytes, more than"},
      {"zip64 within limits", pad + Zip64Records(1000, 10, 100) + EndRecord(0xffff, 100), nullptr},
      {"short archive", "PK", nullptr},
  };
  // "PK" alone is too short for any end record and passes, as does the pad with no record at all.
  for (const Case& c : cases) {
    auto access = FromBytes(c.bytes);
    core::Error err = CheckDirectoryLimits(*access);
    if (c.error) {
      EXPECT_THAT(err, tmtest::ErrorHasText(c.error)) << c.name;
    } else {
      EXPECT_OK(err) << c.name;
    }
  }
}

TEST(ContentRangeTest, ParsesOnlyCompleteRanges) {
  auto r = ParseContentRange("bytes 10-19/100");
  ASSERT_OK(r);
  EXPECT_EQ(r->first, 10u);
  EXPECT_EQ(r->last, 19u);
  EXPECT_EQ(r->total, 100u);
  // Rejected: empty value, unknown start or total, first after last, last at or past the total,
  // wrong unit, junk after the total, and an empty first number.
  for (const char* bad : {"", "bytes */100", "bytes 10-19/*", "bytes 19-10/100", "bytes 10-100/100",
                          "items 1-2/3", "bytes 1-2/3x", "bytes -1-2/3"}) {
    EXPECT_THAT(ParseContentRange(bad), tmtest::ErrorHasText("bad Content-Range")) << bad;
  }
}

}  // namespace
}  // namespace zipopen
