// The zip reader over a random-access source: the end-record limits, the central directory and
// the entries' data (stored or deflated, checked against size and CRC-32). The input is the
// archive; at most a few MiB of entry data are read per input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "connector/pkg/zipopen/archive.h"
#include "connector/pkg/zipopen/random_access.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto archive = zipopen::OpenArchive(
      zipopen::FromBytes(std::string(reinterpret_cast<const char*>(data), size)));
  if (!archive.ok()) return 0;
  const auto& entries = (*archive)->Entries();
  if (entries.size() > zipopen::kMaxEntries) std::abort();
  size_t budget = 4 << 20;
  char buf[65536];
  for (const zipopen::Entry& e : entries) {
    if (e.name.size() > zipopen::kMaxNameLength) std::abort();
    if (budget == 0) break;
    auto reader = (*archive)->OpenEntry(e.index);
    if (!reader.ok()) continue;
    uint64_t got = 0;
    while (budget > 0) {
      auto n = (*reader)->Read(buf, sizeof buf < budget ? sizeof buf : budget);
      if (!n.ok() || *n == 0) break;
      got += *n;
      budget -= *n;
    }
    if (got > e.size) std::abort();  // never more than the directory says
    (void)(*reader)->Close();
  }
  return 0;
}
