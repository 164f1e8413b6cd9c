/*
 * Checks the event names, including the "(n)" form for numbers outside the enum. It also checks
 * that the three bus keys differ and equal the typed identity, that a subscriber receives only its
 * own event type, and that each event logs as an empty JSON object.
 */
#include "connector/internal/events/events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/eventbus/bus.h"
#include "testing/error_matchers.h"
#include "testing/log_capture.h"

namespace events {
namespace {

TEST(EventType, String) {
  struct Case {
    EventType type;
    std::string want;
  };
  const std::vector<Case> cases = {
      {EventType::kRegistrationChanged, "registration-changed"},
      {EventType::kTenantProvisioned, "tenant-provisioned"},
      {EventType::kTenantDeprovisioned, "tenant-deprovisioned"},
      {static_cast<EventType>(3), "(3)"},
      {static_cast<EventType>(-1), "(-1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(String(c.type), c.want);
}

TEST(Events, KeysArePairwiseDistinctAndTyped) {
  const eventbus::Type changed = eventbus::TypeFor<EventRegistrationChanged>();
  const eventbus::Type provisioned = eventbus::TypeFor<EventTenantProvisioned>();
  const eventbus::Type deprovisioned = eventbus::TypeFor<EventTenantDeprovisioned>();
  EXPECT_FALSE(changed == provisioned);
  EXPECT_FALSE(changed == deprovisioned);
  EXPECT_FALSE(provisioned == deprovisioned);
  // The same number 1 given as a plain int makes a different key, so identities are typed and not
  // bare numbers.
  EXPECT_FALSE(provisioned == eventbus::Type::WithIdentity(1));
  EXPECT_EQ(provisioned, eventbus::Type::WithIdentity(EventType::kTenantProvisioned));
  // The key prints as the event's name.
  EXPECT_EQ(provisioned.String(), "tenant-provisioned");
  EXPECT_EQ(EventTenantDeprovisioned().Type(), EventType::kTenantDeprovisioned);
}

TEST(Events, SubscriberReceivesOnlyItsOwnEvent) {
  auto bus = eventbus::New();
  int provisioned = 0;
  auto sub = eventbus::Subscribe<EventTenantProvisioned>(
      *bus, [&](const core::Context&, const EventTenantProvisioned&) {
        ++provisioned;
        return core::Error();
      });
  // Publishing the other two event types must not reach the subscriber.
  EXPECT_OK(bus->Publish({}, EventTenantDeprovisioned()));
  EXPECT_OK(bus->Publish({}, EventRegistrationChanged()));
  EXPECT_EQ(provisioned, 0);
  EXPECT_OK(bus->Publish({}, EventTenantProvisioned()));
  EXPECT_EQ(provisioned, 1);
}

TEST(Events, LoggedAsEmptyObjects) {
  tmtest::LogCapture logs;
  logs.logger().Info("changed", {LogField("event", EventRegistrationChanged())});
  logs.logger().Info("provisioned", {LogField("event", EventTenantProvisioned())});
  logs.logger().Info("deprovisioned", {LogField("event", EventTenantDeprovisioned())});
  for (const char* msg : {"changed", "provisioned", "deprovisioned"}) {
    auto record = logs.Find(msg);
    ASSERT_TRUE(record) << msg;
    // Each event field must be exactly "{}".
    EXPECT_EQ(tmtest::LogCapture::FieldJSON(*record, "event"), "{}") << msg;
  }
}

}  // namespace
}  // namespace events
