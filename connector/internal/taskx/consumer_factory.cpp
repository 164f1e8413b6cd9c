/*
 * Binds the token getter and options once; each queue's operation then gets its consumer factory
 * from tasker::DefaultFactory.
 */
#include "connector/internal/taskx/consumer_factory.h"

namespace taskx {

ConsumerFactoryMaker NewConsumerFactory(token::ScopingGetter getter,
                                        tasker::ConsumerOptions options) {
  return [getter = std::move(getter), options](tasker::Operation op) {
    return tasker::DefaultFactory(getter, std::move(op), options);
  };
}

}  // namespace taskx
