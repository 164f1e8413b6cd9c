// The configuration file: any bytes are written to an in-memory file that is loaded and
// validated as at start; errors are fine, crashes and hangs are not.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "connector/internal/config/config.h"
#include "connector/internal/config/load.h"

namespace {

// One in-memory regular file for the whole run, reached through /proc like any path.
int File() {
  static const int fd = [] {
    const int fd = ::memfd_create("config.yaml", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    return fd;
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = File();
  if (::ftruncate(fd, 0) != 0) std::abort();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  auto config = config::LoadFromFile("/proc/self/fd/" + std::to_string(fd));
  if (config.ok()) {
    (void)config->Validate();
    (void)config->GetUsageCollectionInterval();
  }
  return 0;
}
