// The entry points of the task manager's API: the root link and its version links.
#pragma once

#include <memory>

#include "pkg/clients/taskmanager/tmapi/links.h"

namespace tmapiroot {

class V1Link {
 public:
  virtual ~V1Link() = default;
};

class V2Link;

// The links of API version 2.
struct V2 {
  std::shared_ptr<const V2Link> self;
  std::shared_ptr<const tmapi::ConsumerCollectionLink> consumers;
  std::shared_ptr<const tmapi::TaskCollectionLink> tasks;
  std::shared_ptr<const tmapi::ActivityCollectionLink> activities;
};

class V2Link {
 public:
  virtual ~V2Link() = default;
  // Sends nothing.
  virtual V2 Get() const = 0;
};

class RootLink;

struct Root {
  std::shared_ptr<const RootLink> self;
  std::shared_ptr<const V1Link> v1;
  std::shared_ptr<const V2Link> v2;
};

class RootLink {
 public:
  virtual ~RootLink() = default;
  // Sends nothing.
  virtual Root Get() const = 0;
};

}  // namespace tmapiroot
