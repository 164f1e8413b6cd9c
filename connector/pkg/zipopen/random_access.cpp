/*
 * Two RandomAccess sources: a local file read with pread up to the size fstat gave at open, and a
 * string held in memory; OpenFile and FromBytes hand each out behind RandomAccessPtr.
 */
#include "connector/pkg/zipopen/random_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "pkg/strx/strx.h"

namespace zipopen {

namespace {

class FileAccess final : public RandomAccess {
 public:
  FileAccess(int fd, uint64_t size) : fd_(fd), size_(size) {}
  // The object owns the descriptor and closes it once, when destroyed.
  ~FileAccess() override { ::close(fd_); }

  // Loops because pread may return fewer bytes than asked; EINTR retries, and 0 (a file shorter
  // than at open) ends the read with what was got.
  core::Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n) override {
    size_t got = 0;
    while (got < n && offset + got < size_) {
      ssize_t r = ::pread(fd_, buf + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return core::New(std::string("read archive: ") + std::strerror(errno));
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }
  uint64_t Size() const override { return size_; }

 private:
  int fd_;
  uint64_t size_;
};

class BytesAccess final : public RandomAccess {
 public:
  explicit BytesAccess(std::string bytes) : bytes_(std::move(bytes)) {}
  core::Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n) override {
    // At or past the end the result is 0 bytes, not an error.
    if (offset >= bytes_.size()) return size_t{0};
    size_t k = std::min<uint64_t>(n, bytes_.size() - offset);
    std::memcpy(buf, bytes_.data() + offset, k);
    return k;
  }
  uint64_t Size() const override { return bytes_.size(); }

 private:
  std::string bytes_;
};

}  // namespace

core::Result<RandomAccessPtr> OpenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return core::New("open " + strx::Quote(path) + ": " + std::strerror(errno));
  }
  struct stat st {};
  // A directory or device is refused; the descriptor is closed here because no FileAccess takes
  // it.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return core::New("open " + strx::Quote(path) + ": not a regular file");
  }
  return RandomAccessPtr(std::make_unique<FileAccess>(fd, static_cast<uint64_t>(st.st_size)));
}

RandomAccessPtr FromBytes(std::string bytes) {
  return std::make_unique<BytesAccess>(std::move(bytes));
}

}  // namespace zipopen
