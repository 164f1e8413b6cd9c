// SyntheticZip: a zip archive whose bytes are computed, not stored: small entries held in
// memory (stored or deflated) and large stored entries of a repeating pattern, so a test can
// serve a multi-GiB archive by byte range without holding it.
//
//   appliancefake::SyntheticZip zip({appliancefake::ZipItem::Bytes("README.txt", "hello"),
//                                    appliancefake::ZipItem::Pattern("disk.qcow2", 256 << 20)});
//   std::string all = zip.ReadRange(0, zip.Size());      // small archives only
//   std::string md5 = zip.EntryDigest("disk.qcow2", "MD5");
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace appliancefake {

struct ZipItem {
  std::string name;
  std::string data;   // Bytes items
  uint64_t size = 0;  // Pattern items
  bool pattern = false;
  bool deflate = false;    // Bytes items only
  bool wrong_crc = false;  // the directories give a CRC-32 that the data does not have

  static ZipItem Bytes(std::string name, std::string data, bool deflate = false);
  static ZipItem Pattern(std::string name, uint64_t size);
  ZipItem WithWrongCrc() const;
};

class SyntheticZip {
 public:
  explicit SyntheticZip(std::vector<ZipItem> items);

  uint64_t Size() const { return size_; }
  // Writes the archive's bytes [offset, offset + n) into `out` (n within the archive).
  void Read(uint64_t offset, char* out, size_t n) const;
  std::string ReadRange(uint64_t offset, uint64_t n) const;
  // The digest (an OpenSSL name: "MD5", "SHA512") of an entry's uncompressed data, as
  // lower-case hex; computed by streaming the data.
  std::string EntryDigest(const std::string& name, const std::string& md) const;
  uint64_t EntrySize(const std::string& name) const;

  // The byte at `i` of every pattern entry.
  static char PatternByte(uint64_t i);

 private:
  struct Segment {
    uint64_t offset;
    uint64_t length;
    std::string bytes;  // when not a pattern
    bool pattern = false;
    uint64_t pattern_start = 0;  // archive offset of the pattern's first byte
  };
  std::vector<ZipItem> items_;
  std::vector<Segment> segments_;
  uint64_t size_ = 0;
};

}  // namespace appliancefake
