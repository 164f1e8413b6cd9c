/*
 * Builds a zip archive as an ordered list of segments that cover it end to end. Header,
 * central-directory and small-entry bytes are held in memory, while each pattern entry is a
 * segment that records only where it starts and is generated when read. The constructor lays out a
 * local header and then the data for each item, gathers the central directory alongside, and
 * closes with the end record. Read finds the segment holding an offset by binary search and walks
 * forward from there. Pattern bytes repeat one 4093-byte xorshift block, and their CRC-32 and
 * digests stream that same pattern in 1 MiB chunks.
 */
#include "testing/appliancefake/synthetic_zip.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "testing/digest.h"

namespace appliancefake {

namespace {

// A period that is no power of two, so that pattern bytes do not line up with buffers.
constexpr uint64_t kPeriod = 4093;

// The block is built once, on first use, by running a 32-bit xorshift generator and keeping the
// low byte of each state; C++ initializes the static once even under concurrent first calls.
const std::string& PatternBlock() {
  static const std::string block = [] {
    std::string b(kPeriod, '\0');
    uint32_t x = 2463534242u;
    for (char& c : b) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x & 0xff);
    }
    return b;
  }();
  return block;
}

// Copies n pattern bytes from pattern index `from` in runs that stop at the block's end:
// from=4090, n=10 copies block bytes 4090..4092, then wraps to copy bytes 0..6.
void PatternFill(uint64_t from, char* out, size_t n) {
  const std::string& b = PatternBlock();
  while (n > 0) {
    const size_t at = static_cast<size_t>(from % kPeriod);
    const size_t k = std::min<size_t>(n, kPeriod - at);
    std::memcpy(out, b.data() + at, k);
    out += k;
    from += k;
    n -= k;
  }
}

void Put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xffff);
  Put16(s, v >> 16);
}

std::string Deflate(const std::string& data) {
  z_stream z{};
  // Negative window bits make zlib write raw deflate with no zlib header or trailer, which is the
  // form a zip entry of method 8 holds.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound sizes the output so that the single Z_FINISH call below completes the stream; the
  // string is then cut to total_out.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Streams through a 1 MiB buffer so that a multi-GiB entry is never held whole.
uint32_t PatternCrc(uint64_t size) {
  uLong crc = crc32(0, nullptr, 0);
  std::string buf(1 << 20, '\0');
  for (uint64_t at = 0; at < size;) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - at));
    PatternFill(at, buf.data(), k);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(k));
    at += k;
  }
  return static_cast<uint32_t>(crc);
}

}  // namespace

ZipItem ZipItem::Bytes(std::string name, std::string data, bool deflate) {
  ZipItem i;
  i.name = std::move(name);
  i.data = std::move(data);
  i.deflate = deflate;
  return i;
}

ZipItem ZipItem::Pattern(std::string name, uint64_t size) {
  ZipItem i;
  i.name = std::move(name);
  i.size = size;
  i.pattern = true;
  return i;
}

ZipItem ZipItem::WithWrongCrc() const {
  ZipItem i = *this;
  i.wrong_crc = true;
  return i;
}

char SyntheticZip::PatternByte(uint64_t i) { return PatternBlock()[i % kPeriod]; }

SyntheticZip::SyntheticZip(std::vector<ZipItem> items) : items_(std::move(items)) {
  std::string central;
  uint64_t at = 0;
  // Appends a held segment at the running offset `at` and moves `at` past it; a zero-length
  // segment (an empty stored entry) is allowed, and Read steps over it.
  auto add_bytes = [&](std::string b) {
    const uint64_t len = b.size();
    segments_.push_back({at, len, std::move(b)});
    at += len;
  };
  for (const ZipItem& item : items_) {
    const uint64_t usize = item.pattern ? item.size : item.data.size();
    if (usize >= 0xffffffffu) throw std::logic_error("entries of 4 GiB and more need zip64");
    std::string stored = item.pattern   ? std::string()
                         : item.deflate ? Deflate(item.data)
                                        : item.data;
    // Pattern entries are always stored, so their compressed and uncompressed sizes match; the CRC
    // is taken over the uncompressed data even for deflated items.
    const uint64_t csize = item.pattern ? usize : stored.size();
    uint32_t crc =
        item.pattern ? PatternCrc(usize)
                     : static_cast<uint32_t>(crc32(crc32(0, nullptr, 0),
                                                   reinterpret_cast<const Bytef*>(item.data.data()),
                                                   static_cast<uInt>(item.data.size())));
    if (item.wrong_crc) crc ^= 0x5a5a5a5a;
    const uint32_t method = item.deflate && !item.pattern ? 8 : 0;
    const uint64_t local_offset = at;
    std::string local;
    Put32(local, 0x04034b50);
    Put16(local, 20);
    Put16(local, 0);
    Put16(local, method);
    Put16(local, 0x6000);  // 12:00
    Put16(local, 0x5921);  // 2024-09-01
    Put32(local, crc);
    Put32(local, static_cast<uint32_t>(csize));
    Put32(local, static_cast<uint32_t>(usize));
    Put16(local, static_cast<uint32_t>(item.name.size()));
    Put16(local, 0);
    local += item.name;
    add_bytes(std::move(local));
    if (item.pattern) {
      // A pattern segment holds no bytes; because pattern_start equals its own offset, Read
      // generates entry byte 0 at the segment's first byte.
      segments_.push_back({at, usize, {}, true, at});
      at += usize;
    } else {
      add_bytes(std::move(stored));
    }
    Put32(central, 0x02014b50);
    Put16(central, 20);
    Put16(central, 20);
    Put16(central, 0);
    Put16(central, method);
    Put16(central, 0x6000);
    Put16(central, 0x5921);
    Put32(central, crc);
    Put32(central, static_cast<uint32_t>(csize));
    Put32(central, static_cast<uint32_t>(usize));
    Put16(central, static_cast<uint32_t>(item.name.size()));
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put32(central, 0);
    Put32(central, static_cast<uint32_t>(local_offset));
    central += item.name;
  }
  // The end record points back at the central directory's start and length, and it gives the entry
  // count twice.
  const uint64_t cd_offset = at;
  const uint64_t cd_size = central.size();
  add_bytes(std::move(central));
  std::string end;
  Put32(end, 0x06054b50);
  Put16(end, 0);
  Put16(end, 0);
  Put16(end, static_cast<uint32_t>(items_.size()));
  Put16(end, static_cast<uint32_t>(items_.size()));
  Put32(end, static_cast<uint32_t>(cd_size));
  Put32(end, static_cast<uint32_t>(cd_offset));
  Put16(end, 0);
  add_bytes(std::move(end));
  size_ = at;
}

void SyntheticZip::Read(uint64_t offset, char* out, size_t n) const {
  // Checking offset <= size_ first and then comparing n with size_ - offset avoids overflowing
  // offset + n; reading 0 bytes at size_ is allowed.
  if (offset > size_ || n > size_ - offset) throw std::out_of_range("read beyond the archive");
  // upper_bound finds the first segment that starts after offset, and the step back lands on the
  // last one that starts at or before it. Take one stored item "a" holding "hi": local header
  // 0..30, data 31..32, central directory 33..79, end record at 80. Read(32, 3) then takes one
  // byte from the data segment and two from the central directory.
  auto seg = std::upper_bound(segments_.begin(), segments_.end(), offset,
                              [](uint64_t o, const Segment& s) { return o < s.offset; });
  --seg;
  while (n > 0) {
    const uint64_t within = offset - seg->offset;
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, seg->length - within));
    if (seg->pattern) {
      PatternFill(offset - seg->pattern_start, out, k);
    } else {
      std::memcpy(out, seg->bytes.data() + within, k);
    }
    out += k;
    offset += k;
    n -= k;
    ++seg;
  }
}

std::string SyntheticZip::ReadRange(uint64_t offset, uint64_t n) const {
  std::string s(static_cast<size_t>(n), '\0');
  Read(offset, s.data(), s.size());
  return s;
}

uint64_t SyntheticZip::EntrySize(const std::string& name) const {
  for (const ZipItem& i : items_) {
    if (i.name == name) return i.pattern ? i.size : i.data.size();
  }
  throw std::logic_error("no entry " + name);
}

std::string SyntheticZip::EntryDigest(const std::string& name, const std::string& md) const {
  const ZipItem* item = nullptr;
  for (const ZipItem& i : items_) {
    // There is no break, so with duplicate names the last matching item is digested, while
    // EntrySize returns the first.
    if (i.name == name) item = &i;
  }
  if (!item) throw std::logic_error("no entry " + name);
  tmtest::Digest digest(md);
  if (item->pattern) {
    std::string buf(1 << 20, '\0');
    for (uint64_t at = 0; at < item->size;) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(buf.size(), item->size - at));
      PatternFill(at, buf.data(), k);
      digest.Update(buf.data(), k);
      at += k;
    }
  } else {
    digest.Update(item->data.data(), item->data.size());
  }
  return digest.Hex();
}

}  // namespace appliancefake
