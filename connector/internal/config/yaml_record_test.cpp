#include "connector/internal/config/yaml_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/error_matchers.h"

namespace config {
namespace {

// The rules and caps that the configuration's own tables do not use yet.
struct Peer {
  std::string name;
  std::vector<std::string> tags;
  core::Secret token;
};

constexpr auto YamlFields(jsonrec::Tag<Peer>) {
  return jsonrec::Fields(jsonrec::Required("name", &Peer::name).MaxLen(8),
                         jsonrec::Optional("tags", &Peer::tags).MaxItems(2).MaxLen(3),
                         jsonrec::OmitEmpty("token", &Peer::token).MaxLen(4));
}

struct Site {
  std::vector<Peer> peers;
};

constexpr auto YamlFields(jsonrec::Tag<Site>) {
  return jsonrec::Fields(jsonrec::Optional("peers", &Site::peers));
}

core::Result<Site> ReadSite(const std::string& yaml, size_t max_list_entries = 100) {
  Site site;
  YamlRecordReader reader(max_list_entries);
  if (core::Error err = reader.Read(YAML::Load(yaml), "", site)) return err;
  return site;
}

TEST(YamlRecordReader, RulesAndCaps) {
  const struct {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"peers: [{name: a, tags: [x, yz], token: abcd}, {name: b}, ~]\n", ""},
      // A null item of a list is its zero value, as a null member is.
      {"peers: [{name: a, tags: [x, ~]}]\n", ""},
      {"peers:\n  - tags: [x]\n", "line 2, column 5: peers[0].name: required key is missing"},
      {"peers:\n  - name: ~\n", "line 2, column 11: peers[0].name: required value is null"},
      {"peers:\n  - name: abcdefghi\n",
       "line 2, column 11: peers[0].name: text of 9 bytes is longer than 8"},
      {"peers:\n  - {name: a, tags: [x, y, z]}\n",
       "line 2, column 21: peers[0].tags: 3 items are more than 2"},
      {"peers:\n  - {name: a, tags: [x, long]}\n",
       "line 2, column 25: peers[0].tags[1]: text of 4 bytes is longer than 3"},
      // The cap's message gives the length, never the value: a token stays out of it.
      {"peers:\n  - {name: a, token: hunter2}\n",
       "line 2, column 22: peers[0].token: text of 7 bytes is longer than 4"},
      {"peers:\n  - {name: a, tags: x}\n", "line 2, column 21: peers[0].tags: expected a list"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.yaml);
    auto site = ReadSite(tc.yaml);
    EXPECT_EQ(site.ok() ? "" : site.error().text(), tc.want);
  }

  auto site = ReadSite("peers: [{name: a, tags: [x, yz], token: abcd}, {name: b}, ~]\n");
  ASSERT_OK(site);
  ASSERT_EQ(site->peers.size(), 3u);
  EXPECT_EQ(site->peers[0].tags, (std::vector<std::string>{"x", "yz"}));
  EXPECT_EQ(site->peers[0].token.Reveal(), "abcd");
  EXPECT_EQ(site->peers[1].name, "b");
  // A null item is a zero record; its required key is not asked of it.
  EXPECT_EQ(site->peers[2].name, "");
}

// The total of list entries counts every list read, nested ones too.
TEST(YamlRecordReader, ListEntriesAreCountedAcrossTheFile) {
  const std::string yaml = "peers: [{name: a, tags: [x, y]}, {name: b, tags: [z]}]\n";
  EXPECT_OK(ReadSite(yaml, 5));
  EXPECT_THAT(ReadSite(yaml, 4),
              tmtest::ErrorTextIs(
                  "line 1, column 50: peers[1].tags: more than 4 list entries in the file"));
}

}  // namespace
}  // namespace config
