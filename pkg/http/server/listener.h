// Listener: a bound, listening stream socket (TCP or Unix-domain), made before the server
// runs so that a start fails early when the address is taken.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace server {

class Listener {
 public:
  Listener() = default;
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int family() const { return family_; }
  // The bound address: "127.0.0.1:8080", "[::]:9090" or the socket's path.
  const std::string& address() const { return address_; }
  // The bound TCP port; 0 for a Unix socket.
  int port() const { return port_; }

  // Sets the file mode of a Unix socket (the socket file is created with the umask's mode).
  core::Error Chmod(mode_t mode) const;

  // Hands the socket over to the caller; the listener then only keeps its address, and
  // Close() only removes the socket file of a Unix listener.
  int ReleaseFd();
  // Closes the socket; a Unix listener also removes its socket file, when the file at the
  // path is still the one it bound (same device and inode): a socket that another process
  // bound there meanwhile stays. Safe to call again.
  void Close();
  // The device and inode of the socket file a Unix listener bound; 0 otherwise.
  dev_t unix_dev() const { return unix_dev_; }
  ino_t unix_ino() const { return unix_ino_; }

 private:
  friend core::Result<Listener> ListenTcp(std::string_view address);
  friend core::Result<Listener> ListenUnix(const std::string& path, mode_t mode);

  int fd_ = -1;
  int family_ = 0;
  std::string address_;
  int port_ = 0;
  std::string unix_path_;  // removed on Close
  dev_t unix_dev_ = 0;
  ino_t unix_ino_ = 0;
};

// Listens on TCP at "host:port", ":port" (all interfaces, IPv6 and IPv4) or "[v6]:port";
// port 0 picks a free port. Errors read "failed to listen on <address>: <cause>"; the cause
// (Unwrap) is the system's reason, such as "bind: Address already in use".
core::Result<Listener> ListenTcp(std::string_view address);

// Listens on a Unix-domain stream socket at `path`, which must not exist. The socket file is
// created with `mode` (less the umask) from the first instant: the mode is set on the socket
// before it is bound, so there is no moment in which the file has a wider one.
core::Result<Listener> ListenUnix(const std::string& path, mode_t mode = 0777);

}  // namespace server
