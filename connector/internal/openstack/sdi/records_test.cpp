/*
 * Tests how block storage, image and network quota records decode from JSON and build update
 * bodies. The integer cases check the 64-bit range of sizes and counters, null as zero, and text
 * refused as a number. Keys with no field are gathered into maps of counters or of JSON text. Each
 * case checks either the decoded value or an error text that names the offending key.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "connector/internal/openstack/sdi/block_storage_quota_sets.h"
#include "connector/internal/openstack/sdi/block_storage_snapshots.h"
#include "connector/internal/openstack/sdi/block_storage_volumes.h"
#include "connector/internal/openstack/sdi/image_images.h"
#include "connector/internal/openstack/sdi/network_quotas.h"
#include "pkg/jsonrec/record.h"
#include "testing/error_matchers.h"
#include "testing/result_matchers.h"

namespace sdi {
namespace {

using nlohmann::json;

// A number beyond 64 signed bits is refused, not wrapped: 2^64 - 1 would read as -1, the
// services' "unlimited".
TEST(SdiRecords, SizesRefuseWhatDoesNotFit) {
  // Each case is the raw JSON text of size; a null error means the decode must succeed with want.
  struct Case {
    const char* size;
    const char* error;  // nullptr: decodes
    int64_t want;
  } cases[] = {
      {"-1", nullptr, -1},
      {"9223372036854775807", nullptr, std::numeric_limits<int64_t>::max()},
      {"null", nullptr, 0},
      {"9223372036854775808", "size: expected a 64-bit integer", 0},
      {"18446744073709551615", "size: expected a 64-bit integer", 0},
      {"1e3", "size: expected a 64-bit integer", 0},
      {R"("1")", "size: expected an integer, got string", 0},
  };
  for (const Case& c : cases) {
    // The case text is spliced into {"size": ...} so the parser sees the exact number text; 1e3
    // thus stays a float and is refused although it equals 1000.
    auto s = jsonrec::Decode<Snapshot>(json::parse(std::string(R"({"size":)") + c.size + "}"));
    if (c.error) {
      EXPECT_THAT(s, tmtest::ErrorHasText(c.error)) << c.size;
    } else {
      EXPECT_THAT(s, tmtest::IsOkAndHolds(::testing::Field(&Snapshot::size, c.want))) << c.size;
    }
  }

  // The counters of a block storage quota set that have no field of their own as well.
  auto q = jsonrec::Decode<QuotaSet>(
      json::parse(R"({"id":"p","volumes":10,"gigabytes_fast":-1,"name":"x","ratio":0.5})"));
  // Only gigabytes_fast lands in extra: volumes has its own field, and the text and fractional
  // members are not kept as counters.
  ASSERT_OK(q);
  EXPECT_EQ(q->volumes, 10);
  EXPECT_EQ(q->extra, (std::map<std::string, int64_t>{{"gigabytes_fast", -1}}));
  // An unknown counter is held to the same 64-bit range as a named one, with its key in the error.
  EXPECT_THAT(jsonrec::Decode<QuotaSet>(json::parse(R"({"gigabytes_fast":18446744073709551615})")),
              tmtest::ErrorHasText("gigabytes_fast: expected a 64-bit integer"));
  // An extra entry named like a field loses to the field, so volumes is sent as 5, not 1; the keys
  // of the dump come out sorted.
  QuotaSetUpdateOpts update{.volumes = 5, .extra = {{"volumes", 1}, {"gigabytes_fast", 2}}};
  EXPECT_EQ(update.ToBody().dump(), R"({"quota_set":{"gigabytes_fast":2,"volumes":5}})");
}

// Members the services write as any JSON value are kept as text; every key of an image that
// is no field of the record is one of its properties.
TEST(SdiRecords, TextMembersAndImageProperties) {
  // bootable arrives as the string "true" and stays that text; metadata values become text, false
  // turning into "false" while the string "x" stays unquoted.
  auto v = jsonrec::Decode<volumeData>(json::parse(R"({"id":"v","bootable":"true",
      "metadata":{"readonly":false,"note":"x"},"attachments":[{"server_id":"s1"}]})"));
  ASSERT_OK(v);
  EXPECT_EQ(v->bootable, "true");
  EXPECT_EQ(v->metadata,
            (std::map<std::string, std::string>{{"note", "x"}, {"readonly", "false"}}));
  ASSERT_EQ(v->attachments.size(), 1u);
  EXPECT_EQ(v->attachments[0].server_id, "s1");
  // attachments must be an array; an object is refused rather than read as empty.
  EXPECT_THAT(jsonrec::Decode<volumeData>(json::parse(R"({"attachments":{}})")),
              tmtest::ErrorHasText("attachments: expected an array, got object"));

  // hw_qemu_guest_agent and va_build have no field of imageData and become properties holding
  // their JSON text: the string keeps its quotes and the object is compacted. protected maps to
  // is_protected.
  auto image = jsonrec::Decode<imageData>(json::parse(R"({"id":"i","name":"va","self":"/v2/i",
      "min_disk":20,"hw_qemu_guest_agent":"yes","va_build":{"n":7},"protected":true})"));
  ASSERT_OK(image);
  EXPECT_EQ(image->min_disk, 20);
  EXPECT_TRUE(image->is_protected);
  EXPECT_EQ(image->properties,
            (std::map<std::string, std::string>{{"hw_qemu_guest_agent", "\"yes\""},
                                                {"va_build", R"({"n":7})"}}));
  // A timestamp that does not parse fails the whole decode, with the key and the text in the
  // error.
  EXPECT_THAT(jsonrec::Decode<imageData>(json::parse(R"({"created_at":"noon"})")),
              tmtest::ErrorHasText(R"(created_at: failed to parse time "noon")"));
}

// The network quota keys differ from the field names (floatingip to floating_ip,
// ipsec_site_connection to ip_sec_site_connection), and null reads as zero.
TEST(SdiRecords, NetworkQuotaCountersByTheirKeys) {
  auto q = jsonrec::Decode<NetworkQuota>(
      json::parse(R"({"floatingip":5,"ipsec_site_connection":-1,"router":null})"));
  ASSERT_OK(q);
  EXPECT_EQ(q->floating_ip, 5);
  EXPECT_EQ(q->ip_sec_site_connection, -1);
  EXPECT_EQ(q->router, 0);
  // 2147483648, one past the largest 32-bit signed value, is refused for port, while block storage
  // sizes accept values up to 64 bits.
  EXPECT_THAT(jsonrec::Decode<NetworkQuota>(json::parse(R"({"port":2147483648})")),
              tmtest::ErrorHasText("port: expected an integer from"));

  NetworkQuotaUpdateOpts opts;
  opts.floating_ip = 5;
  // A field set to zero is still sent; only unset fields are left out of the body.
  opts.ip_sec_site_connection = 0;
  auto body = opts.ToQuotaUpdateMap();
  ASSERT_OK(body);
  EXPECT_EQ(body->dump(), R"({"quota":{"floatingip":5,"ipsec_site_connection":0}})");
}

}  // namespace
}  // namespace sdi
