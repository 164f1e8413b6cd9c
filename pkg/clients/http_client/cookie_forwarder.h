// CookieForwarder: the CookieManager of a layer over another client: it forwards to that
// client's cookie management, or fails with the layer's own error when there is none.
#pragma once

#include "pkg/clients/http_client/http_client.h"

namespace http_client {

class CookieForwarder : public CookieManager {
 public:
  // `inner` (nullptr: none) must live as long as this object; `missing` is the error then.
  CookieForwarder(const CookieManager* inner, core::Error missing)
      : inner_(inner), missing_(std::move(missing)) {}

  core::Result<std::vector<httpc::Cookie>> Cookies(const std::string& url) const override {
    if (!inner_) return missing_;
    return inner_->Cookies(url);
  }
  core::Error SetCookies(const std::string& url,
                         const std::vector<httpc::Cookie>& cookies) const override {
    if (!inner_) return missing_;
    return inner_->SetCookies(url, cookies);
  }

 private:
  const CookieManager* inner_;
  core::Error missing_;
};

}  // namespace http_client
