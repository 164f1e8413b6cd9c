/*
 * Checks that the mixin read-closer sends each read, close and seek to the right object. Each fake
 * writes a tag to a shared log, so the log shows which object handled each call.
 */
#include "pkg/iox/reader.h"

#include <gtest/gtest.h>

#include <string>

namespace iox {
namespace {

struct Log {
  std::string events;
};

class FakeBase : public ReadCloser {
 public:
  explicit FakeBase(Log* log) : log_(log) {}
  core::Result<size_t> Read(char*, size_t) override {
    log_->events += "base-read ";
    return size_t{0};
  }
  core::Error Close() override {
    log_->events += "base-close ";
    return {};
  }

 protected:
  Log* log_;
};

// Seeks on the base log "base-seek " and return the offset unchanged, so a seek in the log can
// only have come from the base.
class SeekableBase final : public FakeBase, public Seeker {
 public:
  using FakeBase::FakeBase;
  core::Result<int64_t> Seek(int64_t offset, Whence) override {
    log_->events += "base-seek ";
    return offset;
  }
};

class FakeCloser final : public Closer {
 public:
  explicit FakeCloser(Log* log) : log_(log) {}
  core::Error Close() override {
    log_->events += "new-close ";
    return {};
  }

 private:
  Log* log_;
};

TEST(ReadCloserMixin, ReadsClosesAndSeeksOnTheRightParts) {
  struct Case {
    bool seekable_base;
    bool with_reader;
    bool with_closer;
    bool want_seeker;
    std::string want_events;
  };
  // Each row gives the base kind, the replacements and the expected log. Row two, a seekable base
  // with only a new closer, expects the base to read, the new closer to close and the base to
  // seek.
  const std::vector<Case> cases = {
      {false, false, true, false, "base-read new-close "},
      {true, false, true, true, "base-read new-close base-seek "},
      {true, true, false, true, "new-read base-close base-seek "},
      {false, true, false, false, "new-read base-close "},
      {true, true, true, true, "new-read new-close base-seek "},
      {false, true, true, false, "new-read new-close "},
  };
  for (const auto& c : cases) {
    Log log;
    std::shared_ptr<ReadCloser> base =
        c.seekable_base ? std::shared_ptr<ReadCloser>(std::make_shared<SeekableBase>(&log))
                        : std::make_shared<FakeBase>(&log);
    ReadCloserMixinBuilder b(base);
    if (c.with_reader) {
      b = b.WithReader(std::make_shared<ReadFunc>([&log](char*, size_t) {
        log.events += "new-read ";
        return core::Result<size_t>(size_t{0});
      }));
    }
    if (c.with_closer) b = b.WithCloser(std::make_shared<FakeCloser>(&log));
    auto rc = b.Result();
    char buf[4];
    (void)rc->Read(buf, sizeof buf);
    (void)rc->Close();
    // The test checks for a seeker with the same dynamic cast that Result uses on the base, so
    // want_seeker follows seekable_base in every row.
    auto* seeker = dynamic_cast<Seeker*>(rc.get());
    EXPECT_EQ(seeker != nullptr, c.want_seeker);
    if (seeker) (void)seeker->Seek(3, Whence::kStart);
    EXPECT_EQ(log.events, c.want_events);
  }
}

TEST(ReadCloserMixin, NothingToReplaceGivesTheBase) {
  Log log;
  auto base = std::make_shared<FakeBase>(&log);
  // When nothing is replaced, Result gives back the same pointer and not a wrapper around it.
  EXPECT_EQ(ReadCloserMixinBuilder(base).Result(), base);
}

}  // namespace
}  // namespace iox
