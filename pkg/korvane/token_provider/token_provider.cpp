#include "pkg/korvane/token_provider/token_provider.h"

namespace token_provider {

namespace {

class ConstTokenProvider final : public authorized_http_client::TokenProvider {
 public:
  explicit ConstTokenProvider(core::Secret token) : token_(std::move(token)) {}
  core::Result<core::Secret> Token(const core::Context&) const override { return token_; }

 private:
  core::Secret token_;
};

}  // namespace

authorized_http_client::TokenProviderPtr NewConstTokenProvider(core::Secret token) {
  return std::make_shared<ConstTokenProvider>(std::move(token));
}

}  // namespace token_provider
