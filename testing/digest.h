// Digest: a message digest fed piece by piece (an OpenSSL name: "MD5", "SHA512"), for fakes
// and tests that check large data without keeping it.
//
//   tmtest::Digest md5("MD5");
//   md5.Update(buf, n);  ...
//   EXPECT_EQ(md5.Hex(), expected);
#pragma once

#include <cstddef>
#include <string>

struct evp_md_ctx_st;

namespace tmtest {

class Digest {
 public:
  explicit Digest(const std::string& md);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void Update(const char* data, size_t n);
  // The digest of everything fed, as lower-case hex; the digest ends here.
  std::string Hex();

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace tmtest
