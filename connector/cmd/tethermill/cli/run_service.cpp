/*
 * Runs the service's start-up in order. It loads the configuration file, validates it and parses
 * the log level. RunApplication then builds the logger runner. Inside its context, it raises the
 * descriptor limit, creates the metrics registrar and the unit environment, and runs the
 * application factory's job under the signal trap. Each step returns early with its error, so
 * later steps only ever see a validated configuration.
 */
#include "connector/cmd/tethermill/cli/run_service.h"

#include <utility>

#include "connector/cmd/tethermill/cli/descriptor_limit.h"
#include "connector/cmd/tethermill/cli/run_with_trap.h"
#include "connector/internal/config/load.h"
#include "connector/internal/logx/runner.h"
#include "connector/internal/unitenv/record.h"
#include "connector/internal/zvcapp/app.h"
#include "pkg/logcore/context.h"
#include "pkg/strx/strx.h"

namespace cli {

core::Result<logcore::Level> ParseLogLevel(const std::string& text) {
  if (auto level = logcore::ParseLevel(text)) return *level;
  return core::New("specified log level is unknown " + strx::Quote(text));
}

core::Error RunService(const std::string& config_path, const exe::Info& info) {
  auto loaded = config::LoadFromFile(config_path);
  if (!loaded.ok()) return core::Wrap(loaded.error(), "failed to load config");
  // Moved into a shared_ptr so RunApplication and the closures below can share it read-only.
  auto cfg = std::make_shared<config::Config>(std::move(*loaded));
  if (auto err = cfg->Validate()) return core::Wrap(err, "config is invalid");

  auto level = ParseLogLevel(cfg->log.level);
  if (!level.ok()) return level.error();

  return RunApplication(info, std::move(cfg), *level);
}

core::Error RunApplication(const exe::Info& info, std::shared_ptr<const config::Config> cfg,
                           logcore::Level level) {
  logx::Config log_cfg;
  log_cfg.level = level;
  log_cfg.disabled = false;
  // An empty driver setting falls back to journald.
  log_cfg.driver_name = cfg->log.driver.empty() ? "journald" : cfg->log.driver;
  auto runner = logx::New(log_cfg);
  if (!runner.ok()) return core::Wrap(runner.error(), "failed to load logging configuration");

  return runner->Run(core::Context::Background(), [&](const core::Context& ctx) {
    // Runs first inside the runner, so a shortfall warning goes through the configured logger
    // before any server opens descriptors.
    RaiseDescriptorLimit(NeededDescriptors(*cfg), logcore::FromContext(ctx));
    // A fresh registry for this process, not a global one.
    scribe::Registrar registrar(logcore::FromContext(ctx), cfg->metrics.namespace_,
                                std::make_shared<scribe::Registry>());
    zvcapp::Domain app;
    app.env = std::make_shared<const unitenv::Record>(*cfg, "ZarnVeltConnector", info,
                                                      std::move(registrar));
    // app is moved into the job's closure, so the closure owns it for as long as RunWithTrap runs
    // the job.
    return RunWithTrap(ctx, [app = std::move(app)](const core::Context& run_ctx) {
      return jobx::ToJob(zvcapp::NewFactory(app))(run_ctx);
    });
  });
}

}  // namespace cli
