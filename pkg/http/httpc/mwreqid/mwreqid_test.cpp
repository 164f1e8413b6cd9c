#include "pkg/http/httpc/mwreqid/mwreqid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace mwreqid {
namespace {

// Ids come from batches of random bytes; across batch ends and threads none may repeat.
TEST(NewRequestIDTest, IdsAreWellFormedAndNeverRepeat) {
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  for (auto& ids : got) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < 500; ++i) ids.push_back(NewRequestID());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> seen;
  for (const auto& ids : got) {
    for (const auto& id : ids) {
      ASSERT_EQ(id.size(), 16u) << id;
      EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
      EXPECT_TRUE(seen.insert(id).second) << "repeated id " << id;
    }
  }
}

}  // namespace
}  // namespace mwreqid
