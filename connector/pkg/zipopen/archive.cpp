#include "connector/pkg/zipopen/archive.h"

#include <fmt/format.h>
#include <zip.h>
#include <zlib.h>

#include <mutex>
#include <utility>

#include "connector/pkg/zipopen/crc_pipe.h"
#include "connector/pkg/zipopen/directory_limits.h"
#include "connector/pkg/zipopen/random_access.h"
#include "pkg/ignoring/ignoring.h"
#include "pkg/strx/strx.h"

namespace zipopen {

namespace {

// What the zip reader reads through: the source, the position of its reads and the last
// error of the source, so that a failed read keeps its cause.
struct SourceState {
  std::unique_ptr<RandomAccess> access;
  uint64_t pos = 0;
  zip_error_t error{};
  core::Error cause;
};

zip_int64_t SourceCallback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<SourceState*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      auto n = s->access->ReadAt(s->pos, static_cast<char*>(data), static_cast<size_t>(len));
      if (!n.ok()) {
        s->cause = n.error();
        zip_error_set(&s->error, ZIP_ER_READ, EIO);
        return -1;
      }
      s->pos += *n;
      return static_cast<zip_int64_t>(*n);
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_STAT: {
      if (len < sizeof(zip_stat_t)) {
        zip_error_set(&s->error, ZIP_ER_INVAL, 0);
        return -1;
      }
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = s->access->Size();
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_SEEK: {
      zip_int64_t to =
          zip_source_seek_compute_offset(s->pos, s->access->Size(), data, len, &s->error);
      if (to < 0) return -1;
      s->pos = static_cast<uint64_t>(to);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(s->pos);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The open archive; entry readers hold it too, so it lives until the last of them is closed.
struct Inner {
  std::mutex mu;  // one reader call at a time: the zip reader is not thread-safe
  SourceState source;
  zip_t* zip = nullptr;
  ~Inner() {
    if (zip) zip_discard(zip);
  }

  // `what` with the zip reader's message and, when a read of the source failed, its cause.
  core::Error Failure(const std::string& what, const char* message) {
    std::string text = what + ": " + (message ? message : "unknown error");
    core::Error cause = std::exchange(source.cause, {});
    if (cause) return core::Wrap(cause, text);
    return core::New(text);
  }
};

class EntryReader final : public httpc::Body {
 public:
  EntryReader(std::shared_ptr<Inner> inner, zip_file_t* file, Entry entry)
      : inner_(std::move(inner)), file_(file), entry_(std::move(entry)) {}
  ~EntryReader() override { ignoring::Drop(Close(), "a destructor has no one to report it to"); }

  core::Result<size_t> Read(char* buf, size_t n) override {
    std::lock_guard l(inner_->mu);
    if (!file_) return core::New("read of a closed zip entry");
    zip_int64_t got = zip_fread(file_, buf, n);
    if (got < 0) {
      return inner_->Failure("read " + strx::Quote(entry_.name) + " in zip",
                             zip_file_strerror(file_));
    }
    if (got == 0) {
      if (read_ != entry_.size) {
        crc_ = crc_pipe_.Sum();
        return Mismatch();
      }
      return size_t{0};
    }
    read_ += static_cast<uint64_t>(got);
    if (read_ > entry_.size) {
      crc_ = crc_pipe_.Sum();
      return Mismatch();
    }
    crc_pipe_.Feed(buf, static_cast<size_t>(got));
    // Checked with the last bytes, before they are handed on: a reader that stops at the
    // declared size (an upload of known length) never asks for the end itself.
    if (read_ == entry_.size) {
      crc_ = crc_pipe_.Sum();
      if (crc_ != entry_.crc) return Mismatch();
    }
    return static_cast<size_t>(got);
  }

  core::Error Mismatch() const {
    return core::New(fmt::format(
        "read {} in zip: {} bytes with CRC-32 {:08x}, the directory says {} bytes with {:08x}",
        strx::Quote(entry_.name), read_, crc_, entry_.size, entry_.crc));
  }

  core::Error Close() override {
    std::lock_guard l(inner_->mu);
    if (file_) zip_fclose(file_);  // a read-only entry has nothing to report on close
    file_ = nullptr;
    return {};
  }

 private:
  std::shared_ptr<Inner> inner_;
  zip_file_t* file_;
  Entry entry_;
  uint64_t read_ = 0;
  CrcPipe crc_pipe_;
  uint32_t crc_ = 0;  // once every byte is read
};

class ZipArchive final : public Archive {
 public:
  ZipArchive(std::shared_ptr<Inner> inner, std::vector<Entry> entries)
      : inner_(std::move(inner)), entries_(std::move(entries)) {}

  const std::vector<Entry>& Entries() const override { return entries_; }

  core::Result<httpc::BodyPtr> OpenEntry(uint64_t index) override {
    if (index >= entries_.size()) {
      return core::New(fmt::format("zip has no entry {}", index));
    }
    std::lock_guard l(inner_->mu);
    // A stored entry is read as it is: its CRC-32 is checked here, and the zip reader's own
    // check would cost a second pass over every byte.
    const Entry& e = entries_[index];
    const zip_flags_t flags = e.method == ZIP_CM_STORE && !e.encrypted ? ZIP_FL_COMPRESSED : 0;
    zip_file_t* f = zip_fopen_index(inner_->zip, index, flags);
    if (!f) return inner_->Failure("open entry", zip_strerror(inner_->zip));
    return httpc::BodyPtr(std::make_shared<EntryReader>(inner_, f, entries_[index]));
  }

  uint64_t Requests() const override {
    std::lock_guard l(inner_->mu);
    return inner_->source.access->Requests();
  }

 private:
  std::shared_ptr<Inner> inner_;
  std::vector<Entry> entries_;
};

}  // namespace

core::Result<ArchivePtr> OpenArchive(std::unique_ptr<RandomAccess> source) {
  if (core::Error err = CheckDirectoryLimits(*source)) return err;
  auto inner = std::make_shared<Inner>();
  inner->source.access = std::move(source);
  zip_error_init(&inner->source.error);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_function_create(&SourceCallback, &inner->source, &err);
  if (!src) {
    core::Error e = inner->Failure("zip archive", zip_error_strerror(&err));
    zip_error_fini(&err);
    return e;
  }
  inner->zip = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!inner->zip) {
    zip_source_free(src);
    core::Error e = inner->Failure("zip archive", zip_error_strerror(&err));
    zip_error_fini(&err);
    return e;
  }
  zip_error_fini(&err);
  const zip_int64_t n = zip_get_num_entries(inner->zip, 0);
  if (n < 0 || static_cast<uint64_t>(n) > kMaxEntries) {
    return core::New(fmt::format("zip archive: {} entries, more than {}", n, kMaxEntries));
  }
  std::vector<Entry> entries;
  entries.reserve(static_cast<size_t>(n));
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(inner->zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0) {
      return inner->Failure(fmt::format("zip archive: entry {}", i), zip_strerror(inner->zip));
    }
    Entry e;
    e.index = static_cast<uint64_t>(i);
    if (st.valid & ZIP_STAT_NAME) e.name = st.name;
    if (e.name.size() > kMaxNameLength) {
      return core::New(fmt::format("zip archive: entry {} has a name of {} bytes, more than {}", i,
                                   e.name.size(), kMaxNameLength));
    }
    if (st.valid & ZIP_STAT_SIZE) e.size = st.size;
    if (st.valid & ZIP_STAT_COMP_SIZE) e.compressed_size = st.comp_size;
    if (st.valid & ZIP_STAT_CRC) e.crc = st.crc;
    if (st.valid & ZIP_STAT_COMP_METHOD) e.method = st.comp_method;
    e.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
    entries.push_back(std::move(e));
  }
  return ArchivePtr(std::make_unique<ZipArchive>(std::move(inner), std::move(entries)));
}

}  // namespace zipopen
