// Records declared by field tables, from any bytes: no crash, no undefined behaviour, no
// exception; a record that decodes is written again and decodes to an equal record.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/jsonrec/text.h"

namespace jsonrec_fuzz {

// Item nests itself through children, so decoding recurses; MaxItems(16) bounds how many children
// each level may hold.
struct Item {
  std::string name;
  std::optional<int64_t> size;
  std::vector<Item> children;
};

// Item's field table, in which name is capped by MaxLen(64), size may be absent or null-free
// optional, and children is declared OmitEmpty.
constexpr auto JsonFields(jsonrec::Tag<Item>) {
  return jsonrec::Fields(jsonrec::Required("name", &Item::name).MaxLen(64),
                         jsonrec::Optional("size", &Item::size),
                         jsonrec::OmitEmpty("children", &Item::children).MaxItems(16));
}

// Sample gathers one field of each kind the field tables handle: UUID, text, bool, fixed-width
// integers, double, time point, secret, list, map, optional and repeated nested records, free JSON
// and raw text, so one input exercises every decoder and encoder.
struct Sample {
  uuidx::UUID id;
  std::string title;
  bool enabled = false;
  int32_t count = 0;
  uint16_t port = 0;
  double ratio = 0;
  std::chrono::system_clock::time_point created;
  core::Secret password;
  std::vector<std::string> tags;
  std::map<std::string, int64_t> limits;
  std::optional<Item> root;
  std::vector<Item> items;
  // Holds whatever JSON value the input carries under "extra", with no fixed shape.
  nlohmann::json extra;
  std::string payload;
};

constexpr auto JsonFields(jsonrec::Tag<Sample>) {
  using jsonrec::OmitEmpty;
  using jsonrec::Optional;
  using jsonrec::Required;
  return jsonrec::Fields(
      Required("id", &Sample::id), Optional("title", &Sample::title).MaxLen(256),
      Optional("enabled", &Sample::enabled), OmitEmpty("count", &Sample::count),
      OmitEmpty("port", &Sample::port), OmitEmpty("ratio", &Sample::ratio),
      OmitEmpty("created", &Sample::created), OmitEmpty("password", &Sample::password),
      OmitEmpty("tags", &Sample::tags).MaxItems(32).MaxLen(32),
      OmitEmpty("limits", &Sample::limits).MaxItems(32), Optional("root", &Sample::root),
      OmitEmpty("items", &Sample::items).MaxItems(64), OmitEmpty("extra", &Sample::extra),
      OmitEmpty("payload", &Sample::payload).With(jsonrec::RawText{}));
}

}  // namespace jsonrec_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rec = jsonrec::DecodeText<jsonrec_fuzz::Sample>(text);
  if (!rec.ok()) {
    // A failed decode must still explain itself; an empty error text aborts, so a failure without
    // a reason is reported.
    if (rec.error().text().empty()) std::abort();
    return 0;
  }
  // A decoded text holds valid UTF-8 only, so it can always be written again.
  auto written = jsonrec::EncodeText(*rec);
  if (!written.ok()) std::abort();
  // The written text may be longer than the input; past json_converter::kMaxBytes the second
  // decode would fail on size alone, so the round trip is skipped.
  if (written->size() > json_converter::kMaxBytes) return 0;
  auto again = jsonrec::DecodeText<jsonrec_fuzz::Sample>(*written);
  // Sample declares no operator==, so jsonrec::Equal compares the two records field by field.
  if (!again.ok() || !jsonrec::Equal(*rec, *again)) std::abort();
  return 0;
}
