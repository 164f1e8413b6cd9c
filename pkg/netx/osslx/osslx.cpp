/*
 * Turns the thread's OpenSSL error queue into text, and a certificate's serial number into a
 * decimal string.
 */
#include "pkg/netx/osslx/osslx.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509.h>

namespace osslx {

std::string ErrorText() {
  char buf[256] = "unknown error";
  unsigned long code = ERR_get_error();
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

std::string SerialDecimal(x509_st* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  // If the conversion fails, bn is null, so dec stays null and the result is empty; both frees
  // below accept null.
  char* dec = bn ? BN_bn2dec(bn) : nullptr;
  std::string out = dec ? dec : "";
  OPENSSL_free(dec);
  BN_free(bn);
  return out;
}

}  // namespace osslx
