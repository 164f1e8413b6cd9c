#include "pkg/clients/html_form_client/html_form_client.h"

namespace html_form_client {

namespace {

class FormClient final : public Client {
 public:
  explicit FormClient(http_client::ClientPtr inner) : inner_(std::move(inner)) {}

  core::Result<http_client::Response> Do(const Request& req) const override {
    http_client::Request hreq;
    hreq.context = req.context;
    hreq.method = req.method;
    hreq.url = req.url;
    hreq.header = req.header;
    hreq.header.Set("Content-Type", "application/x-www-form-urlencoded");
    hreq.body = req.values.Encode();
    return inner_->Do(hreq);
  }

 private:
  http_client::ClientPtr inner_;
};

}  // namespace

ClientPtr New(http_client::ClientPtr inner) {
  return std::make_shared<FormClient>(std::move(inner));
}

}  // namespace html_form_client
