/*
 * Tests ParseVersionFile. Accepted files must yield the expected raw text, and files without a
 * usable major or minor version must yield the one fixed error.
 */
#include "virtual-appliance-deployer/deployment/download/version_file.h"

#include <gtest/gtest.h>

#include "testing/error_matchers.h"

namespace download {
namespace {

// dir_build is the directory's number and is used unless BUILD_NUMBER parses. In "split at the
// first =", the values "=24" and "24=1" fail to convert, so the later 25 is kept. "-1" is accepted
// because only 0 is refused, which gives "24.-1.3".
TEST(ParseVersionFile, Versions) {
  struct Case {
    const char* name;
    std::string body;
    int64_t dir_build;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"blanks around =, build from the directory", "MAJOR_VERSION = 24\nMINOR_VERSION=10\n", 1234,
       "24.10.1234"},
      {"BUILD_NUMBER overrides the directory",
       "MAJOR_VERSION=24\nMINOR_VERSION=10\nBUILD_NUMBER=77", 1234, "24.10.77"},
      {"a later line overrides", "MAJOR_VERSION=23\nMINOR_VERSION=1\nMAJOR_VERSION=24\n", 5,
       "24.1.5"},
      {"comments, blank and =-less lines, unknown keys, CRLF",
       "# MAJOR_VERSION=1\r\n\r\n  \r\nPRODUCT kelp\r\nFLAVOR=x\r\n\tMAJOR_VERSION\t=\t24\t\r\n"
       "MINOR_VERSION=10\r\n",
       9, "24.10.9"},
      {"split at the first =",
       "MAJOR_VERSION==24\nMAJOR_VERSION=24=1\nMAJOR_VERSION=25\nMINOR_VERSION=3", 1, "25.3.1"},
      {"a value that is no number leaves the earlier one",
       "MAJOR_VERSION=24\nMINOR_VERSION=10\nMINOR_VERSION=ten\nBUILD_NUMBER=1.5", 8, "24.10.8"},
      {"signs are numbers", "MAJOR_VERSION=+24\nMINOR_VERSION=-1\n", 3, "24.-1.3"},
      {"keys are case-sensitive", "MAJOR_VERSION=24\nMINOR_VERSION=10\nbuild_number=5", 4,
       "24.10.4"},
  };
  for (const Case& c : cases) {
    auto got = ParseVersionFile(c.body, c.dir_build);
    ASSERT_OK(got) << c.name;
    EXPECT_EQ(got->raw, c.want) << c.name;
  }
}

// In every body the major or the minor version stays 0: it is absent, does not parse, is set to 0,
// uses a lowercase key or uses ':' instead of '='.
TEST(ParseVersionFile, MissingMajorOrMinor) {
  const std::vector<std::string> bodies = {
      "",
      "MAJOR_VERSION=24\n",
      "MINOR_VERSION=10\n",
      "MAJOR_VERSION=24\nMINOR_VERSION=ten\n",
      "MAJOR_VERSION=0\nMINOR_VERSION=10\n",
      "major_version=24\nminor_version=10\n",
      "MAJOR_VERSION: 24\nMINOR_VERSION: 10\n",
  };
  for (const std::string& b : bodies) {
    EXPECT_EQ(ParseVersionFile(b, 1).error().text(),
              "invalid version file: missing MAJOR_VERSION or MINOR_VERSION")
        << b;
  }
}

}  // namespace
}  // namespace download
