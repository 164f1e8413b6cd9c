#include "connector/cmd/tethermill/cli/run_service.h"

#include <utility>

#include "connector/internal/config/load.h"
#include "pkg/strx/strx.h"

namespace cli {

core::Result<logx::Level> ParseLogLevel(const std::string& text) {
  if (auto level = logx::ParseLevel(text)) return *level;
  return core::New("specified log level is unknown " + strx::Quote(text));
}

core::Error RunService(const std::string& config_path, const exe::Info& info) {
  auto loaded = config::LoadFromFile(config_path);
  if (!loaded.ok()) return core::Wrap(loaded.error(), "failed to load config");
  auto cfg = std::make_shared<config::Config>(std::move(*loaded));
  if (auto err = cfg->Validate()) return core::Wrap(err, "config is invalid");

  auto level = ParseLogLevel(cfg->log.level);
  if (!level.ok()) return level.error();

  return RunApplication(info, std::move(cfg), *level);
}

core::Error RunApplication(const exe::Info& info, std::shared_ptr<const config::Config> cfg,
                           logx::Level level) {
  // The logger, the metrics registrar, the unit environment and the application stack under
  // the signal trap start here; until they exist a valid configuration ends the run cleanly.
  (void)info;
  (void)cfg;
  (void)level;
  return {};
}

}  // namespace cli
