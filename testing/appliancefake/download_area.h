// DownloadArea: the download area of a cloud datacenter, served by an httpfake::Server: the
// HTML listing of release directories under /download/u/kelp/4.0/, the installers document
// of each release, and installer files that answer one-byte range requests.
//
//   httpfake::Server server;
//   appliancefake::DownloadArea area(server);
//   area.SetListing({"24.1.5", "24.10.2", "23.12.900"});
//   std::string file = area.AddFile("/files/24.10.2/KPXAppliance.zip", 1000,
//                                    appliancefake::RangeAnswer::kPartial);
//   area.SetInstallers("24.10.2", appliancefake::DownloadArea::ApplianceDoc(file, 1000));
//   area.SetInstallersReply("24.1.5", httpfake::Reply::Status(404));
//   ... search server.Url() ...
//   EXPECT_EQ(area.DocumentsFetched(), (std::vector<std::string>{"24.10.2"}));
//
// A release without a document answers 404, like any path that was not set.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/appliancefake/synthetic_zip.h"
#include "testing/httpfake/fake_server.h"

namespace appliancefake {

// How an installer file answers a request with "Range: bytes=0-0".
enum class RangeAnswer {
  kPartial,                // 206, "Content-Range: bytes 0-0/<size>", one byte
  kWhole,                  // 200 with the whole file, as a server that ignores ranges
  kPartialNoContentRange,  // 206 and one byte, without "Content-Range"
};

// How an archive added with AddArchive answers, changeable while it is served.
struct ArchiveControl {
  // Answer every request 200 with the whole archive, as a server that ignores ranges.
  std::atomic<bool> ignore_ranges{false};
  // The next `resets` answers with more than `reset_after` body bytes are cut there: the
  // connection is reset.
  std::atomic<int> resets{0};
  std::atomic<uint64_t> reset_after{0};
  // What was served: requests answered and body bytes written.
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> bytes{0};
};

class DownloadArea {
 public:
  static constexpr char kRoot[] = "/download/u/kelp/4.0/";

  explicit DownloadArea(httpfake::Server& server);

  // The root listing links these release directories, in this order (repeats kept), among
  // the other links a file server puts in a listing.
  void SetListing(const std::vector<std::string>& versions);
  // The root listing answers with this reply instead.
  void SetListingReply(httpfake::Reply reply);

  // Serves `json` as the installers document of `version`.
  void SetInstallers(const std::string& version, std::string json);
  // Answers the installers document of `version` with this reply (404, a dropped connection).
  void SetInstallersReply(const std::string& version, httpfake::Reply reply);

  // Serves a file of `size` bytes at `path` and returns its URL on the server.
  std::string AddFile(const std::string& path, int64_t size, RangeAnswer answer);

  // Serves `zip` at `path` with range requests ("bytes=a-b", "bytes=a-", "bytes=-n": 206 with
  // Content-Range; no Range: 200) and returns its URL on the server. The body is computed
  // while it is written, so archives of any size cost no memory.
  std::string AddArchive(const std::string& path, std::shared_ptr<const SyntheticZip> zip,
                         std::shared_ptr<ArchiveControl> control = nullptr);

  // An installers document with one agent, the appliance archive at `url` of `size` bytes,
  // after a few agents that are no appliance archive.
  static std::string ApplianceDoc(const std::string& url, int64_t size);

  // The releases whose installers document was asked for, in the order of the requests.
  std::vector<std::string> DocumentsFetched() const;
  // The requests of the file at `path`.
  std::vector<httpfake::Recorded> FileRequests(const std::string& path) const;

 private:
  httpfake::Server& server_;
};

// Server options for a fake that speaks HTTPS (appliance archives are fetched over https only).
httpfake::Server::Options HttpsOptions();

// A loopback port that refuses connections: bound (so no one else takes it) but never
// listening, for as long as the object lives.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  // "http://127.0.0.1:<port>".
  std::string Url() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace appliancefake
