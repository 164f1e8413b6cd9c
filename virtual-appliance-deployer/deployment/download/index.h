// The three steps of finding an appliance build: a locator chooses a version and gives a link
// to its index of components; loading the link gives the index, which tells the version text
// and where each component's file lies.
//
//   auto link = locator.FindVersion(ctx);          // IndexLocator
//   auto index = (*link)->Load(ctx);               // IndexLink
//   auto url = (*index)->FindComponent("KPXAppliance");
//   std::string version = (*index)->Version();
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/urlx/url.h"

namespace download {

class Index {
 public:
  virtual ~Index() = default;
  // The URL of a component's file.
  virtual core::Result<urlx::URL> FindComponent(std::string_view component_id) const = 0;
  // The size in bytes of a component's file; 0 when the source does not tell it.
  virtual core::Result<int64_t> FindComponentSize(std::string_view component_id) const = 0;
  // The version text of the build.
  virtual std::string Version() const = 0;
};

class IndexLink {
 public:
  virtual ~IndexLink() = default;
  // Fetches and parses the index of the chosen version, with the caller's context for every
  // request. A link is used by one caller at a time.
  virtual core::Result<std::shared_ptr<const Index>> Load(const core::Context& ctx) = 0;
};

class IndexLocator {
 public:
  virtual ~IndexLocator() = default;
  // Chooses a version, with the caller's context for every request.
  virtual core::Result<std::shared_ptr<IndexLink>> FindVersion(const core::Context& ctx) const = 0;
};

}  // namespace download
