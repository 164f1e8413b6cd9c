#include "connector/internal/unit/ctrlapiunit/socket.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "pkg/strx/strx.h"

namespace ctrlapiunit {

const core::Error kSocketInUse = core::New("control socket in use");

namespace {

std::string SocketSystemText(int err) { return std::system_category().message(err); }

// Whether a process accepts on the socket at `path`: a connection is made (and closed at
// once) only then. ECONNREFUSED: nobody listens, the socket is dead.
core::Result<bool> SocketAlive(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return core::New("socket path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::New("socket: " + SocketSystemText(errno));
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::close(fd);
  if (rc == 0) return true;
  if (err == ECONNREFUSED) return false;
  // EAGAIN: its backlog is full, so someone listens.
  if (err == EAGAIN) return true;
  return core::New("connect: " + SocketSystemText(err));
}

}  // namespace

core::Error prepareSocketDirectory(const std::string& path) {
  namespace fs = std::filesystem;
  // The path must name the socket file itself: "/run/x/" (or "/run/x/.") names a directory,
  // which would be made here and then refused as not a socket.
  const fs::path name = fs::path(path).filename();
  if (name.empty() || name == "." || name == "..") {
    return core::New(
        fmt::format("invalid socket path {}: it names a directory, not the socket file in it",
                    strx::Quote(path)));
  }
  const fs::path dir = fs::path(path).parent_path();
  if (dir.empty()) return {};
  // The missing folders, top first; each is made 0700 (mkdir applies the umask, which can only
  // narrow that).
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) {
      return core::New("failed to create directory for socket: stat " + p.string() + ": " +
                       SocketSystemText(errno));
    }
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return core::New("failed to create directory for socket: mkdir " + it->string() + ": " +
                       SocketSystemText(errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return core::New("failed to create directory for socket: stat " + dir.string() + ": " +
                     SocketSystemText(errno));
  }
  auto unsafe = [&](const std::string& why) {
    return core::New(
        fmt::format("unsafe directory for socket {}: {}", strx::Quote(dir.string()), why));
  };
  if (!S_ISDIR(st.st_mode)) return unsafe("not a directory");
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return unsafe(fmt::format("owned by uid {}", st.st_uid));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return unsafe(fmt::format("writable by others (mode {:o})", st.st_mode & 07777));
  }
  return {};
}

core::Result<server::Listener> createUnixSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return core::New(
          fmt::format("{} exists and is not a socket; refusing to replace it", strx::Quote(path)));
    }
    auto alive = SocketAlive(path);
    if (!alive.ok()) {
      return core::Wrap(alive.error(), "failed to check existing socket");
    }
    if (*alive) return kSocketInUse;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return core::New("failed to remove existing socket: " + SocketSystemText(errno));
    }
  } else if (errno != ENOENT) {
    return core::New("failed to check socket path: " + SocketSystemText(errno));
  }
  auto listener = server::ListenUnix(path, 0600);
  if (!listener.ok()) return core::Wrap(listener.error(), "failed to create unix socket listener");
  return listener;
}

}  // namespace ctrlapiunit
