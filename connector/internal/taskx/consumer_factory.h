// The consumers of the task unit's queues: one factory per registration, over the token source
// of its cloud hub, gives each queue's operation its consumers.
#pragma once

#include <functional>

#include "pkg/tasker/consumer.h"
#include "pkg/token/getter.h"

namespace taskx {

using ConsumerFactoryMaker = std::function<tasker::ConsumerFactory(tasker::Operation op)>;

ConsumerFactoryMaker NewConsumerFactory(token::ScopingGetter getter,
                                        tasker::ConsumerOptions options = {});

}  // namespace taskx
