// A test double of the registration model: its listing answers what the test put, or an error,
// and notes the statuses it was asked for, its context's deadline and how often it was read;
// every other operation but the trust fingerprint fails.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connector/internal/logic/model.h"

namespace logic::testing {

// Implements both the model and the registrations interface in one object, so a test can hand this
// one instance to the code under test and read its public fields afterwards.
class ListingRegistrations final : public logic::Model, public logic::Registrations {
 public:
  std::shared_ptr<logic::Registrations> Registrations() override {
    // The aliasing constructor with an empty owner gives a pointer that owns nothing: releasing it
    // never deletes this object, so the double must outlive whatever holds the pointer.
    return std::shared_ptr<logic::Registrations>(std::shared_ptr<void>(), this);
  }
  core::Result<std::vector<logic::Registration>> ListByStatus(
      const core::Context& ctx, const std::vector<logic::RegistrationStatus>& statuses) override {
    // The fields are written under mu, so a test that reads them while listings may still be
    // running takes mu as well.
    std::lock_guard lock(mu);
    ++reads;
    // The arguments are recorded before err is checked, so a failing listing still shows what it
    // was asked.
    asked = statuses;
    deadline = ctx.Deadline();
    // A set err wins over list, and every listing fails with it until the test clears it.
    if (err) return err;
    return list;
  }
  // Worked out from `list` (what the listing answers), as the store does without reading its
  // rows.
  core::Result<std::string> TrustFingerprint(const core::Context&) override {
    std::lock_guard lock(mu);
    if (err) return err;
    // This reads the same data as the listing, so a test that changes list also changes the
    // fingerprint a caller compares.
    return logic::TrustFingerprintOf(list);
  }

  core::Result<logic::Registration> Create(const core::Context&,
                                           const logic::RegistrationParams&) override {
    return Unused();
  }
  core::Error Delete(const core::Context&, const uuidx::UUID&) override { return Unused(); }
  core::Result<DeletionStep> BeginDeletion(const core::Context&, const uuidx::UUID&,
                                           const DeletionCheck&) override {
    return Unused();
  }
  core::Result<std::vector<database::Tenant>> FinishDeletion(const core::Context&,
                                                             const uuidx::UUID&) override {
    return Unused();
  }
  core::Result<logic::Registration> Get(const core::Context&, const uuidx::UUID&) override {
    return Unused();
  }
  core::Result<std::vector<logic::Registration>> List(const core::Context&) override {
    return Unused();
  }
  core::Error UpdateRMXRegistration(const core::Context&, const uuidx::UUID&, const uuidx::UUID&,
                                    const std::string&, const core::Secret&) override {
    return Unused();
  }
  core::Error UpdateHealth(const core::Context&, const uuidx::UUID&,
                           const logic::HealthStatus&) override {
    return Unused();
  }
  core::Error UpdateOIDCClient(const core::Context&, const uuidx::UUID&, const std::string&,
                               const std::string&, const std::string&, const std::string&,
                               const core::Secret&) override {
    return Unused();
  }
  core::Error UpdateOIDCClientCredentials(const core::Context&, const uuidx::UUID&,
                                          const std::string&, const core::Secret&) override {
    return Unused();
  }
  core::Error UpdatePartnerInfo(const core::Context&, const uuidx::UUID&, const uuidx::UUID&,
                                const std::string&) override {
    return Unused();
  }
  core::Error UpdateSelfServicePanelURL(const core::Context&, const uuidx::UUID&,
                                        const std::string&) override {
    return Unused();
  }
  core::Error UpdateStatus(const core::Context&, const uuidx::UUID&,
                           const logic::RegistrationStatus&) override {
    return Unused();
  }
  core::Error UpdateStatusFrom(const core::Context&, const uuidx::UUID&,
                               const logic::RegistrationStatus&,
                               const std::vector<logic::RegistrationStatus>&) override {
    return Unused();
  }

  // Guards every field below it, in both readers.
  std::mutex mu;
  std::vector<logic::Registration> list;
  // While empty, the listing and the fingerprint succeed.
  core::Error err;
  std::vector<logic::RegistrationStatus> asked;
  int reads = 0;  // the listings
  // The deadline of the context of the last listing.
  std::optional<core::TimePoint> deadline;

 private:
  // Every operation except the listing and the fingerprint answers with this error, so a test that
  // reaches one of them sees a failure instead of a silent success.
  static core::Error Unused() { return core::New("not used by this test"); }
};

}  // namespace logic::testing
