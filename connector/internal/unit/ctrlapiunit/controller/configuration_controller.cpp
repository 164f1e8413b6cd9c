#include "connector/internal/unit/ctrlapiunit/controller/configuration_controller.h"

namespace controller {

namespace {

class configurationController final : public ConfigurationController {
 public:
  explicit configurationController(Domain domain) : domain_(std::move(domain)) {}
  core::Error UpdateConfiguration(const core::Context&, const UpdateConfigurationParams&) override {
    return kNotAvailableYet;
  }

 private:
  Domain domain_;
};

}  // namespace

std::shared_ptr<ConfigurationController> NewConfigurationController(Domain domain) {
  return std::make_shared<configurationController>(std::move(domain));
}

}  // namespace controller
