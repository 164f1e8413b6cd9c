/*
 * Fakes a release download area on an httpfake::Server: the root listing and per-release
 * installers documents are fixed replies under kRoot, and installer files answer through handlers.
 * Archives stream a SyntheticZip straight onto the socket, with byte ranges and forced connection
 * resets steered by a shared ArchiveControl. DocumentsFetched and FileRequests read the recorded
 * requests back. RefusingPort separately holds a loopback port without listening.
 */
#include "testing/appliancefake/download_area.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <utility>

namespace appliancefake {

namespace {

constexpr char kDocName[] = "kelp_installers.json";

std::string Listing(const std::string& title, const std::vector<std::string>& hrefs) {
  std::string html = "<html>\n<head><title>Index of " + title +
                     "</title></head>\n<body>\n<h1>Index of " + title +
                     "</h1><hr><pre><a href=\"../\">../</a>\n";
  for (const std::string& h : hrefs) {
    html += "<a href=\"" + h + "\">" + h + "</a>                 14-Oct-2024 09:12       -\n";
  }
  html += "</pre><hr></body>\n</html>\n";
  return html;
}

}  // namespace

// Registering an empty listing at once means the root answers 200 with only the decoy links before
// any SetListing.
DownloadArea::DownloadArea(httpfake::Server& server) : server_(server) { SetListing({}); }

void DownloadArea::SetListing(const std::vector<std::string>& versions) {
  std::vector<std::string> hrefs;
  for (const std::string& v : versions) hrefs.push_back(v + "/");
  // Entries that are no release directory: a file, a directory of another shape.
  hrefs.push_back("latest.txt");
  hrefs.push_back("archive/");
  SetListingReply(
      httpfake::Reply::Status(200, Listing(kRoot, hrefs)).Header("Content-Type", "text/html"));
}

void DownloadArea::SetListingReply(httpfake::Reply reply) {
  server_.On("GET", kRoot, std::move(reply));
}

void DownloadArea::SetInstallers(const std::string& version, std::string json) {
  SetInstallersReply(version, httpfake::Reply::Json(200, std::move(json)));
}

void DownloadArea::SetInstallersReply(const std::string& version, httpfake::Reply reply) {
  server_.On("GET", std::string(kRoot) + version + "/" + kDocName, std::move(reply));
}

std::string DownloadArea::AddFile(const std::string& path, int64_t size, RangeAnswer answer) {
  if (size < 1) throw std::logic_error("a served file has at least one byte");
  server_.Handle("GET", path, [size, answer](server::Request& req) {
    server::Response res;
    res.headers.Set("Content-Type", "application/zip");
    // Only the exact value bytes=0-0 counts as a range request; any other Range value, or none,
    // gets the whole file with 200.
    const bool ranged = req.headers.Get("Range") == "bytes=0-0";
    if (!ranged || answer == RangeAnswer::kWhole) {
      res.status = 200;
      res.body.assign(static_cast<size_t>(size), 'z');
      return res;
    }
    res.status = 206;
    res.body = "z";
    if (answer == RangeAnswer::kPartial) {
      res.headers.Set("Content-Range", "bytes 0-0/" + std::to_string(size));
    }
    return res;
  });
  return server_.Url() + path;
}

namespace {

// The range a "Range" value asks for within `size` bytes: [first, last]; none when the value
// is not one range this fake understands or asks for nothing inside the archive.
std::optional<std::pair<uint64_t, uint64_t>> AskedRange(const std::string& value, uint64_t size) {
  // Anything not starting with bytes=, and any range of an empty archive, yields none, so the
  // caller answers 416.
  if (value.rfind("bytes=", 0) != 0 || size == 0) return std::nullopt;
  const std::string range = value.substr(6);
  const size_t dash = range.find('-');
  if (dash == std::string::npos || range.find(',') != std::string::npos) return std::nullopt;
  const std::string a = range.substr(0, dash);
  const std::string b = range.substr(dash + 1);
  try {
    if (a.empty()) {
      const uint64_t n = std::stoull(b);
      // A suffix range takes the last n bytes, clamped to the archive: with size 100, bytes=-30
      // gives 70..99 and bytes=-500 gives 0..99; bytes=-0 asks for nothing.
      if (n == 0) return std::nullopt;
      return std::make_pair(size - std::min(n, size), size - 1);
    }
    const uint64_t first = std::stoull(a);
    // An open end or an end past the archive stops at its last byte: with size 100, bytes=10- and
    // bytes=10-500 both give 10..99.
    const uint64_t last = b.empty() ? size - 1 : std::min<uint64_t>(std::stoull(b), size - 1);
    // A start past the end, such as bytes=150- with size 100, leaves first above last and so is
    // unsatisfiable.
    if (first > last) return std::nullopt;
    return std::make_pair(first, last);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) throw std::runtime_error("client went away");
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

std::string DownloadArea::AddArchive(const std::string& path,
                                     std::shared_ptr<const SyntheticZip> zip,
                                     std::shared_ptr<ArchiveControl> control) {
  if (!control) control = std::make_shared<ArchiveControl>();
  server_.Handle("GET", path, [zip, control](server::Request& req) {
    const std::string range = req.headers.Get("Range");
    std::optional<std::pair<uint64_t, uint64_t>> asked;
    // With ignore_ranges set the Range header is not looked at, so asked stays empty and the whole
    // archive goes out with 200.
    if (!control->ignore_ranges && !range.empty()) {
      asked = AskedRange(range, zip->Size());
      if (!asked) {
        server::Response r = server::Response::Text(416, "range not satisfiable\n");
        r.headers.Set("Content-Range", "bytes */" + std::to_string(zip->Size()));
        return r;
      }
    }
    server::Response res;
    // The handler writes the status line, headers and body itself on the connection's descriptor,
    // reading the archive in 256 KiB chunks so no whole body is held.
    res.takeover = [zip, control, asked](int fd) {
      const uint64_t first = asked ? asked->first : 0;
      // For bytes=10-99 the body starts at offset 10 and is 90 bytes long; without a range it is
      // the whole archive.
      const uint64_t length = asked ? asked->second - first + 1 : zip->Size();
      std::string head = asked ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
      head += "Content-Type: application/zip\r\nAccept-Ranges: bytes\r\n";
      if (asked) {
        head += "Content-Range: bytes " + std::to_string(first) + "-" +
                std::to_string(asked->second) + "/" + std::to_string(zip->Size()) + "\r\n";
      }
      head += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
      ++control->requests;
      // Claims one remaining reset by compare-and-swap so concurrent requests never take the same
      // one; a failed swap reloads left and retries, and answers no longer than reset_after claim
      // none.
      uint64_t cut = UINT64_MAX;
      int left = control->resets.load();
      while (left > 0 && length > control->reset_after) {
        if (control->resets.compare_exchange_weak(left, left - 1)) {
          cut = control->reset_after;
          break;
        }
      }
      SendAll(fd, head.data(), head.size());
      std::string buf(256 << 10, '\0');
      for (uint64_t sent = 0; sent < length;) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(buf.size(), length - sent));
        // cut counts body bytes of this answer, not archive offsets: with reset_after 1000 the
        // first chunk shrinks to 1000 bytes and the next pass gets k equal to 0.
        if (sent + k > cut) k = static_cast<size_t>(cut - sent);
        if (k == 0) {
          // Reset instead of an orderly close: the client sees the answer broken off.
          linger l{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          return;
        }
        zip->Read(first + sent, buf.data(), k);
        SendAll(fd, buf.data(), k);
        sent += k;
        // Only body bytes actually sent are counted, so a cut answer adds just the part written
        // before the reset.
        control->bytes += k;
      }
    };
    return res;
  });
  return server_.Url() + path;
}

std::string DownloadArea::ApplianceDoc(const std::string& url, int64_t size) {
  // The decoy entries share the directory of url: .../files/24.10.2/KPXAppliance.zip gives
  // .../files/24.10.2/.
  const std::string dir = url.substr(0, url.rfind('/') + 1);
  nlohmann::json agents = nlohmann::json::array();
  // A Windows agent, a white-labeled appliance and one in another language come first.
  agents.push_back({{"url", dir + "AgentWindows.exe"},
                    {"system", "win"},
                    {"language", "multi"},
                    {"is_appliance", false},
                    {"white_labeled", false},
                    {"size", 77}});
  agents.push_back({{"url", dir + "KPXAppliance.zip"},
                    {"system", "va_ulvo"},
                    {"language", "multi"},
                    {"is_appliance", true},
                    {"white_labeled", true},
                    {"size", 5}});
  agents.push_back({{"url", dir + "KPXAppliance.zip"},
                    {"system", "va_ulvo"},
                    {"language", "en"},
                    {"is_appliance", true},
                    {"white_labeled", false},
                    {"size", 6}});
  // This is the only entry that is an appliance, not white-labeled and in language multi; each
  // decoy above misses exactly one of these.
  agents.push_back({{"url", url},
                    {"system", "va_ulvo"},
                    {"language", "multi"},
                    {"real_language", "multi"},
                    {"is_appliance", true},
                    {"white_labeled", false},
                    {"size", size},
                    {"checksum", "ignored"}});
  return nlohmann::json{{"version", "x"}, {"agents", agents}}.dump(2);
}

std::vector<std::string> DownloadArea::DocumentsFetched() const {
  const std::string root = kRoot;
  const std::string suffix = std::string("/") + kDocName;
  std::vector<std::string> out;
  for (const httpfake::Recorded& r : server_.Requests()) {
    // The <= demands at least one character between kRoot and the document name:
    // .../4.0/24.10.2/kelp_installers.json yields 24.10.2, while kRoot followed directly by the
    // suffix is skipped.
    if (r.path.size() <= root.size() + suffix.size() || r.path.rfind(root, 0) != 0 ||
        r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    out.push_back(r.path.substr(root.size(), r.path.size() - root.size() - suffix.size()));
  }
  return out;
}

std::vector<httpfake::Recorded> DownloadArea::FileRequests(const std::string& path) const {
  return server_.Requests("GET", path);
}

httpfake::Server::Options HttpsOptions() {
  httpfake::Server::Options o;
  o.tls = true;
  return o;
}

RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port field stays zero from the zero-initialization, so bind picks a free loopback port and
  // getsockname reads back which one.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd_);
    throw std::runtime_error("bind failed");
  }
  // The socket is never put into listen, so connection attempts to this port are refused while it
  // stays bound.
  port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

std::string RefusingPort::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace appliancefake
