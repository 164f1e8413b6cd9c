/*
 * Checks the activity function against a factory that records every creation. Both known kinds,
 * including a repeated one, must each create a new weighted activity, in call order. An
 * out-of-range kind must yield a sinker that accepts and drops reports. A null factory must yield
 * an empty function.
 */
#include "connector/internal/unit/taskunit/activities/activities.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace activities {
namespace {

// Records the activities asked for; their sinkers drop what they receive.
class RecordingFactory final : public tasker::ScalingActivityFactory {
 public:
  progress::SinkerPtr Create(const std::string& type) override {
    // Create and CreateWithChildren record a factor of -1. A call that goes through the wrong
    // method therefore breaks the final comparison.
    created.emplace_back(type, -1.0f);
    return progress::Discarder();
  }
  std::pair<progress::SinkerPtr, std::shared_ptr<tasker::ActivityFactory>> CreateWithChildren(
      const tasker::ActivityArgs& args) override {
    created.emplace_back(args.type, -1.0f);
    return {progress::Discarder(), nullptr};
  }
  progress::SinkerPtr CreateWithFactor(const std::string& type, float factor) override {
    created.emplace_back(type, factor);
    return progress::Discarder();
  }
  progress::SinkerPtr Root() override { return progress::Discarder(); }
  void Wait() override {}

  std::vector<std::pair<std::string, float>> created;
};

TEST(DeploymentActivitiesTest, EachKnownKindIsANewWeightedActivityOthersAreDropped) {
  auto factory = std::make_shared<RecordingFactory>();
  vadeploy::NewActivityFunc fn = NewActivityFactory(factory);
  ASSERT_TRUE(fn);
  EXPECT_TRUE(fn(vadeploy::ActivityKind::ImageUpload));
  EXPECT_TRUE(fn(vadeploy::ActivityKind::VMCreation));
  // A repeated kind must create a second activity rather than reuse the first.
  EXPECT_TRUE(fn(vadeploy::ActivityKind::ImageUpload));
  // Casting 2 gives a kind with no case in the switch, so the call takes the fallback path.
  progress::SinkerPtr other = fn(static_cast<vadeploy::ActivityKind>(2));
  ASSERT_TRUE(other);
  auto stream = other->Sink();
  EXPECT_TRUE(stream->Send(progress::MakeReport(50)).ok());  // drained, never held
  stream->Close();
  using Created = std::vector<std::pair<std::string, float>>;
  EXPECT_EQ(factory->created, (Created{{"zarn_velt_image_upload", 0.9f},
                                       {"zarn_velt_vm_creation", 0.1f},
                                       {"zarn_velt_image_upload", 0.9f}}));
  EXPECT_FALSE(NewActivityFactory(nullptr));
}

}  // namespace
}  // namespace activities
