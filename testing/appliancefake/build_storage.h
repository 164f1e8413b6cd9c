// BuildStorage: one tree of the build storage, served by an httpfake::Server under a root path
// ("/builds/vx/main/"): per branch an HTML listing that links the build directories by
// absolute path, and per build its version file "Media64/Vers.ion" (GET and HEAD).
//
//   httpfake::Server server(httpfake::Server::Options{.tls = true});
//   appliancefake::BuildStorage tree(server, "/builds/vx/main/");
//   tree.AddBuild("master", 1000, appliancefake::BuildStorage::VersionFile(24, 10));
//   tree.AddBuild("master", 1200, std::nullopt);      // listed, but no version file
//   EXPECT_EQ(tree.Heads(), ...);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/httpfake/fake_server.h"

namespace appliancefake {

class BuildStorage {
 public:
  BuildStorage(httpfake::Server& server, std::string root);

  // Lists `build` in the branch (after the builds added before) and serves its version file;
  // without one, the file answers 404 to GET and HEAD.
  void AddBuild(const std::string& branch, int64_t build, std::optional<std::string> version_file);
  // Answers the version file of a build with this reply (GET and HEAD), listed or not.
  void SetVersionFileReply(const std::string& branch, int64_t build, httpfake::Reply reply);
  // Answers the branch listing with this reply instead.
  void SetListingReply(const std::string& branch, httpfake::Reply reply);

  // A version file as the build machinery writes it.
  static std::string VersionFile(int major, int minor);

  // The path of a build's version file on the server.
  std::string VersionFilePath(const std::string& branch, int64_t build) const;
  // The builds whose version file was asked for with HEAD, and with GET, in request order.
  std::vector<int64_t> Heads() const;
  std::vector<int64_t> Gets() const;

 private:
  std::vector<int64_t> Asked(const std::string& method) const;

  httpfake::Server& server_;
  std::string root_;
  std::map<std::string, std::vector<int64_t>> listed_;
};

}  // namespace appliancefake
