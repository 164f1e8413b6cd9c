// The API microversion the hub asks of each service; empty: none.
#pragma once

#include <string>

namespace openstack {

struct Microversion {
  std::string nova{};
  std::string cinder{};
  std::string glance{};
  std::string neutron{};
  std::string keystone{};
  std::string placement{};
  std::string gnocchi{};
};

}  // namespace openstack
