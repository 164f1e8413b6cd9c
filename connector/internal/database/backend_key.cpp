#include "connector/internal/database/backend_key.h"

#include <libpq-fe.h>
#include <string.h>

#include <array>
#include <cstdlib>
#include <string_view>

namespace database {

// Collects one trace line at a time in a fixed buffer (a longer line is cut: the one looked for
// is short) and keeps only the key's.
struct BackendKeyCapture::Sink {
  std::array<char, 128> line{};
  size_t used = 0;
  std::optional<BackendKey> key;

  void Take(char c) {
    if (c != '\n') {
      if (used < line.size()) line[used++] = c;
      return;
    }
    Parse(std::string_view(line.data(), used));
    explicit_bzero(line.data(), line.size());
    used = 0;
  }

  // "B\t12\tBackendKeyData\t <pid> <key>": a message from the server, 12 bytes long.
  void Parse(std::string_view text) {
    constexpr std::string_view kPrefix = "B\t12\tBackendKeyData\t";
    if (text.substr(0, kPrefix.size()) != kPrefix || text.size() >= line.size()) return;
    std::array<char, 128> copy{};
    text.substr(kPrefix.size()).copy(copy.data(), copy.size() - 1);
    char* end = nullptr;
    const long pid = std::strtol(copy.data(), &end, 10);
    char* end2 = nullptr;
    const long secret = std::strtol(end, &end2, 10);
    if (end2 != end && *end2 == '\0' && pid > 0) {
      key = BackendKey{static_cast<int32_t>(pid), static_cast<int32_t>(secret)};
    }
    explicit_bzero(copy.data(), copy.size());
  }
};

ssize_t BackendKeyCapture::Write(void* cookie, const char* buf, size_t size) {
  auto* sink = static_cast<Sink*>(cookie);
  for (size_t i = 0; i < size; ++i) sink->Take(buf[i]);
  return static_cast<ssize_t>(size);
}

BackendKeyCapture::BackendKeyCapture(PGconn* conn) : conn_(conn), sink_(std::make_unique<Sink>()) {
  cookie_io_functions_t io{};
  io.write = &BackendKeyCapture::Write;
  file_ = fopencookie(sink_.get(), "w", io);
  if (file_ == nullptr) return;
  // Unbuffered: no copy of the traced text waits in a stream buffer.
  setvbuf(file_, nullptr, _IONBF, 0);
  PQtrace(conn_, file_);
  PQsetTraceFlags(conn_, PQTRACE_SUPPRESS_TIMESTAMPS);
}

BackendKeyCapture::~BackendKeyCapture() {
  if (file_ == nullptr) return;
  PQuntrace(conn_);
  fclose(file_);
}

std::optional<BackendKey> BackendKeyCapture::Key() const {
  if (!sink_->key || PQstatus(conn_) != CONNECTION_OK) return std::nullopt;
  if (sink_->key->pid != PQbackendPID(conn_)) return std::nullopt;
  return sink_->key;
}

}  // namespace database
