/*
 * Serves a fake build-storage tree through an httpfake::Server. AddBuild records builds per branch
 * in listed_, regenerates that branch's HTML listing from all of them and registers the
 * version-file answer for GET and HEAD. Heads, Gets and Asked turn the server's recorded requests
 * back into build numbers. Builds appear in a listing in the order they were added, repeats
 * included.
 */
#include "testing/appliancefake/build_storage.h"

#include <fmt/format.h>

namespace appliancefake {

BuildStorage::BuildStorage(httpfake::Server& server, std::string root)
    : server_(server), root_(std::move(root)) {}

void BuildStorage::AddBuild(const std::string& branch, int64_t build,
                            std::optional<std::string> version_file) {
  // The listing is rebuilt from every build added to the branch so far, so each call registers a
  // listing that includes the earlier ones.
  std::vector<int64_t>& builds = listed_[branch];
  builds.push_back(build);
  std::string html = fmt::format(
      "<html><head><title>Index of {0}{1}</title></head><body><h1>Index of {0}{1}</h1>\n"
      "<table><tr><th>Name</th><th>Last modified</th></tr>\n"
      "<tr><td><A HREF=\"{0}\">Parent Directory</A></td></tr>\n",
      root_, branch);
  for (int64_t b : builds) {
    html += fmt::format("<tr><td><a href=\"{}{}/{}/\">{}/</a></td><td>2024-10-14 09:12</td></tr>\n",
                        root_, branch, b, b);
  }
  html += "<tr><td><a href=\"README.txt\">README.txt</a></td></tr>\n</table></body></html>\n";
  SetListingReply(branch, httpfake::Reply::Status(200, html).Header("Content-Type", "text/html"));
  SetVersionFileReply(
      branch, build,
      version_file
          ? httpfake::Reply::Status(200, *version_file).Header("Content-Type", "text/plain")
          : httpfake::Reply::Status(404, "404 page not found\n"));
}

void BuildStorage::SetVersionFileReply(const std::string& branch, int64_t build,
                                       httpfake::Reply reply) {
  const std::string path = VersionFilePath(branch, build);
  // HEAD gets a copy because the reply is moved into the GET route on the next line.
  server_.On("HEAD", path, reply);
  server_.On("GET", path, std::move(reply));
}

void BuildStorage::SetListingReply(const std::string& branch, httpfake::Reply reply) {
  server_.On("GET", root_ + branch + "/", std::move(reply));
}

std::string BuildStorage::VersionFile(int major, int minor) {
  return fmt::format("# written by the build\nMAJOR_VERSION={}\nMINOR_VERSION={}\n", major, minor);
}

std::string BuildStorage::VersionFilePath(const std::string& branch, int64_t build) const {
  return fmt::format("{}{}/{}/Media64/Vers.ion", root_, branch, build);
}

std::vector<int64_t> BuildStorage::Asked(const std::string& method) const {
  std::vector<int64_t> out;
  const std::string suffix = "/Media64/Vers.ion";
  for (const httpfake::Recorded& r : server_.Requests()) {
    // Keeps only requests of this method under root_ whose path ends in the version-file suffix;
    // every other request is skipped.
    if (r.method != method || r.path.rfind(root_, 0) != 0 || r.path.size() < suffix.size() ||
        r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    std::string dir = r.path.substr(0, r.path.size() - suffix.size());
    // The build is the last directory before the suffix: root_ + "master/1000/Media64/Vers.ion"
    // trims to .../master/1000, giving 1000.
    out.push_back(std::stoll(dir.substr(dir.rfind('/') + 1)));
  }
  return out;
}

std::vector<int64_t> BuildStorage::Heads() const { return Asked("HEAD"); }

std::vector<int64_t> BuildStorage::Gets() const { return Asked("GET"); }

}  // namespace appliancefake
