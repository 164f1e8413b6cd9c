// Small helpers for code that talks to OpenSSL directly.
#pragma once

#include <string>

struct x509_st;

namespace osslx {

// The text of the oldest error on the thread's OpenSSL error queue ("unknown error" when it
// is empty); the queue is cleared.
std::string ErrorText();

// The certificate's serial number in decimal.
std::string SerialDecimal(x509_st* cert);

}  // namespace osslx
