#include "virtual-appliance-deployer/deployment/appliance_config/shadow_password.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>
#include <string>

#include "testing/error_matchers.h"

namespace appliance_config {
namespace {

// What the system's password check does: hash the password with the stored hash as setting.
std::string CryptWith(const std::string& password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), setting.c_str(), data.get());
  return out == nullptr ? std::string() : std::string(out);
}

TEST(GenerateShadowPasswordSha512Test, GivesACryptHashThatVerifies) {
  const std::string password = "r00t pass'\"$(x)";
  auto first = GenerateShadowPasswordSha512(core::Secret(password));
  ASSERT_OK(first);
  const std::string& hash = first->Reveal();
  static const std::regex kForm(R"(\$6\$([A-Za-z0-9+/]{16})\$[./0-9A-Za-z]{86})");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(hash, m, kForm)) << hash;

  EXPECT_EQ(CryptWith(password, hash), hash);
  EXPECT_NE(CryptWith("r00t pass", hash), hash);
  // The same hash as a fresh computation with the same salt and the default rounds.
  EXPECT_EQ(CryptWith(password, "$6$" + m[1].str()), hash);

  auto second = GenerateShadowPasswordSha512(core::Secret(password));
  ASSERT_OK(second);
  EXPECT_NE(second->Reveal().substr(0, 20), hash.substr(0, 20)) << "the salt is fresh";
  EXPECT_EQ(CryptWith(password, second->Reveal()), second->Reveal());
}

TEST(GenerateShadowPasswordSha512Test, SaltIsBase64OfRandomBytes) {
  static const std::regex kBase64("[A-Za-z0-9+/]*");
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto salt = generateSalt(16);
    ASSERT_OK(salt);
    EXPECT_EQ(salt->size(), 16u);
    EXPECT_TRUE(std::regex_match(*salt, kBase64)) << *salt;
    EXPECT_TRUE(seen.insert(*salt).second) << "repeated salt " << *salt;
  }
  auto short_salt = generateSalt(2);  // the padding of a short Base64 text is cut off too
  ASSERT_OK(short_salt);
  EXPECT_EQ(short_salt->size(), 2u);
}

}  // namespace
}  // namespace appliance_config
