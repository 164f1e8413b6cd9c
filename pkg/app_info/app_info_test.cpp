/*
 * Checks that New parses and formats a name, version and build, signed numbers included, and that
 * each malformed input yields its full wrapped error text.
 */
#include "pkg/app_info/app_info.h"

#include <gtest/gtest.h>

#include "testing/error_matchers.h"

namespace app_info {
namespace {

TEST(AppInfo, ParsesAndFormats) {
  auto info = New("tethermill", "1.44.0", "924");
  ASSERT_OK(info);
  EXPECT_EQ(info->String(), "tethermill/1.44.0+924");
  // A leading '+' is dropped and a '-' kept, so "-1.+2.0" with build "-3" formats as "-1.2.0+-3",
  // where the '+' is only the build separator.
  EXPECT_EQ(New("x", "-1.+2.0", "-3")->version.String(), "-1.2.0+-3");
}

TEST(AppInfo, Errors) {
  // Each tuple holds name, version, build and the exact error text expected from New.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"tethermill", "1.44", "924",
       "app info creation failed: parse version invalid input version: 1.44"},
      {"tethermill", "1.44.0.1", "924",
       "app info creation failed: parse version invalid input version: 1.44.0.1"},
      {"tethermill", "1.x.0", "924",
       "app info creation failed: parse version string -> int conversion failed: strconv.Atoi: "
       "parsing \"x\": invalid syntax"},
      {"tethermill", "1..0", "924",
       "app info creation failed: parse version string -> int conversion failed: strconv.Atoi: "
       "parsing \"\": invalid syntax"},
      {"tethermill", "1.44.0", "",
       "app info creation failed: parse build version failed: parse build empty build number"},
      {"tethermill", "1.44.0", "9a",
       "app info creation failed: parse build version failed: parse build number string -> int "
       "conversion failed: strconv.Atoi: parsing \"9a\": invalid syntax"},
      {"tethermill", "1.44.0", "99999999999999999999",
       "app info creation failed: parse build version failed: parse build number string -> int "
       "conversion failed: strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
      {"", "1.44.0", "1", "app info creation failed: app name empty"},
      // The version is checked before the name.
      {"", "1.44", "1", "app info creation failed: parse version invalid input version: 1.44"},
  };
  for (const auto& [name, version, build, want] : cases) {
    auto got = New(name, version, build);
    // The streamed version and build identify the failing case, since several cases share the same
    // name.
    ASSERT_THAT(got, tmtest::ErrorTextIs(want)) << version << " " << build;
  }
}

}  // namespace
}  // namespace app_info
