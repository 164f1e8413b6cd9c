/*
 * Tests the image cache against in-memory fakes: MemoryGlance plays the image service,
 * ClosableGlance wraps it to model a login that can end, UploadGate holds an upload until
 * released, and an HTTP fake serves synthetic zip archives. Each CacheTest builds a cache over the
 * shared fake store and fake clock with Make, calls AcquireImage or Cleanup, then checks the
 * store's images, creates, upload attempts, deletions and uploaded bytes. Concurrency tests start
 * one caller on a thread, wait with Eventually for a create or a gate entry, and then add a second
 * caller whose sink factory records that it joined. The last tests drive the progress reader and
 * the dynamic sinker directly.
 */
#include "connector/pkg/va/vaimg/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "connector/pkg/va/vaimg/progress_reader.h"
#include "pkg/clocking/fake_clock.h"
#include "pkg/http/httperr/httperr.h"
#include "pkg/strx/strx.h"
#include "pkg/uuidx/uuid.h"
#include "testing/appliancefake/download_area.h"
#include "testing/appliancefake/synthetic_zip.h"
#include "testing/error_matchers.h"
#include "testing/eventually.h"
#include "testing/progress_log.h"

namespace vaimg {
namespace {

using appliancefake::SyntheticZip;
using appliancefake::ZipItem;
using namespace std::chrono_literals;

// JSON-encodes a string, so "va" becomes the quoted "\"va\"". Properties are stored in that form,
// and List compares them through TextProperty.
std::string Text(const std::string& s) { return nlohmann::json(s).dump(); }

// An image store in memory. Uploads read their data as the image service client does: each
// attempt opens the data anew and reads it to its end.
class MemoryGlance final : public glanceImages {
 public:
  // The clock gives created_at to every image made by Create. Cleanup tests age images by moving
  // this clock forward.
  explicit MemoryGlance(clocking::Clock* clock) : clock_(clock) {}

  // The image is built and numbered before the fault is checked. A refused create (made == false)
  // stores nothing. A lost answer (made == true) stores the image but still returns an error, so
  // the caller cannot learn its id. Either fault fires once and is then reset.
  core::Result<sdi::Image> Create(const core::Context&, const sdi::ImageCreateOpts& o) override {
    std::lock_guard l(mu_);
    ++creates;
    sdi::Image img;
    img.id = "img-" + std::to_string(++next_);
    img.name = o.name;
    img.status = "queued";
    img.disk_format = o.disk_format;
    img.container_format = o.container_format;
    img.created_at = clock_->Now();
    for (const auto& [k, v] : o.properties) img.properties[k] = Text(v);
    if (failing_create && !failing_create->made) {
      failing_create.reset();
      return core::New("create refused");
    }
    images.push_back(img);
    if (failing_create) {
      failing_create.reset();
      return core::New("connection reset by peer");  // made, but the answer never arrived
    }
    return img;
  }

  // With fail_deletes set, nothing is recorded or removed. This lets a test check that a cleanup
  // with failing deletes still succeeds.
  core::Error Delete(const core::Context&, const std::string& id) override {
    std::lock_guard l(mu_);
    if (fail_deletes) return core::New("delete refused");
    deleted.push_back(id);
    std::erase_if(images, [&](const sdi::Image& i) { return i.id == id; });
    return {};
  }

  // Empty name or status options match any image. Every requested property must equal the image's
  // TextProperty. refuse_list can fail chosen queries only, for example the search for a lost
  // create's image.
  core::Result<std::vector<sdi::Image>> List(const core::Context&,
                                             const sdi::ImageListOptsWithProperties& o) override {
    std::lock_guard l(mu_);
    if (refuse_list && refuse_list(o)) return core::New("list refused");
    std::vector<sdi::Image> out;
    for (const sdi::Image& i : images) {
      bool ok = (o.name.empty() || i.name == o.name) && (o.status.empty() || i.status == o.status);
      for (const auto& [k, v] : o.properties) ok = ok && i.TextProperty(k) == v;
      if (ok) out.push_back(i);
    }
    return out;
  }

  core::Result<int64_t> Upload(const core::Context& ctx, const std::string& id,
                               const sdi::ImageData& data) override {
    // before_upload runs before the status check, so a hook that activates the image here makes
    // this upload get the 409 below.
    if (before_upload) before_upload();
    {
      // As the service: data goes only into a queued image.
      std::lock_guard l(mu_);
      for (const sdi::Image& i : images) {
        if (i.id == id && i.status != "queued") {
          return httperr::New(httperr::kUnexpectedStatusForm, httperr::Exchange::Of(409, "PUT"));
        }
      }
    }
    if (upload_gate) {
      // A transfer in progress ends with its context, as the image service client's does.
      if (core::Error err = upload_gate(ctx)) return err;
    }
    // Each pass reopens the data and reads it from the start, as a retrying client would. Bytes
    // read in earlier passes are dropped, and only the last complete pass is kept.
    for (int attempt = 0;; ++attempt) {
      auto r = data.open();
      if (!r.ok()) return r.error();
      std::string got;
      char buf[4096];
      core::Error err;
      for (;;) {
        auto n = (*r)->Read(buf, sizeof buf);
        if (!n.ok()) {
          err = n.error();
          break;
        }
        if (*n == 0) break;
        got.append(buf, *n);
        // A store that breaks off the first attempts part way.
        if (attempt < broken_attempts && got.size() * 10 >= static_cast<size_t>(data.size) * 6) {
          err = core::New("connection reset by peer");
          break;
        }
      }
      (void)(*r)->Close();  // the attempt is over
      // Counts every pass, failed or not. Tests use this to check that a shared upload ran only
      // once.
      ++attempts;
      // Retries only while passes remain. With max_attempts = 1, the first broken pass returns its
      // error at once.
      if (err && attempt + 1 < max_attempts) continue;
      if (err) return err;
      std::lock_guard l(mu_);
      uploaded[id] = got;
      for (sdi::Image& i : images) {
        if (i.id != id) continue;
        i.status = "active";
        // reported_size lets a test make the service claim a size that differs from the bytes it
        // received.
        i.size = reported_size ? *reported_size : static_cast<int64_t>(got.size());
      }
      return static_cast<int64_t>(got.size());
    }
  }

  // Reads a single snapshot and never polls. The predicate gets null and a "gone" error when the
  // image is missing. If it is not yet done, the call fails with the current status instead of
  // waiting.
  core::Result<sdi::Image> Wait(const core::Context&, const std::string& id,
                                const sdi::ImagePredicate& predicate,
                                const std::vector<sdi::WaitOption>&) override {
    std::optional<sdi::Image> img;
    {
      std::lock_guard l(mu_);
      for (const sdi::Image& i : images) {
        if (i.id == id) img = i;
      }
    }
    auto [done, err] = predicate(img ? &*img : nullptr, img ? core::Error() : core::New("gone"));
    if (!done) return core::New("still " + img->status);
    if (err) return err;
    return *img;
  }

  // An image as another process left it.
  std::string Add(const std::string& version, const std::string& status, clocking::Time created,
                  const std::string& component = "KPXAppliance") {
    std::lock_guard l(mu_);
    sdi::Image img;
    img.id = "old-" + std::to_string(++next_);
    img.name = cacheImageName(ImageVersion(version));
    img.status = status;
    img.created_at = created;
    img.properties = {{"zarnvelt.cache.type", Text("va")},
                      {"zarnvelt.cache.component", Text(component)},
                      {"zarnvelt.build.version", Text(version)}};
    images.push_back(img);
    return img.id;
  }

  // Ids follow insertion order, which lets tests compare the whole store against an exact ordered
  // list.
  std::vector<std::string> Ids() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const sdi::Image& i : images) out.push_back(i.id);
    return out;
  }

  std::mutex mu_;
  clocking::Clock* clock_;
  int next_ = 0;
  std::vector<sdi::Image> images;
  std::map<std::string, std::string> uploaded;
  std::vector<std::string> deleted;
  // Atomic so that test threads can poll these while an upload runs on another thread, without
  // taking mu_.
  std::atomic<int> creates{0};
  std::atomic<int> attempts{0};
  // The number of leading passes that break part way. It only causes failures while it is below
  // max_attempts; otherwise the last pass fails too.
  int broken_attempts = 0;
  int max_attempts = 1;
  bool fail_deletes = false;
  std::function<bool(const sdi::ImageListOptsWithProperties&)> refuse_list;
  // The next create fails; with `made` the service has made the image all the same.
  struct CreateFault {
    bool made;
  };
  std::optional<CreateFault> failing_create;
  std::optional<int64_t> reported_size;
  std::function<void()> before_upload;
  // Called with the upload's context before the data is sent; an error fails the upload.
  std::function<core::Error(const core::Context&)> upload_gate;
};

// Holds uploads until it is opened or the upload's context ends (then the upload fails with
// the context's error); at most 10 s.
struct UploadGate {
  // Fired by the test to let held uploads go on.
  core::Signal open;
  // Counts uploads that reached the gate. Tests wait for 1 so they know the image exists and its
  // upload is in flight.
  std::atomic<int> entered{0};

  std::function<core::Error(const core::Context&)> Hook() {
    return [this](const core::Context& ctx) -> core::Error {
      ++entered;
      const core::Signal ended = ctx.Done();
      // Waits for whichever comes first: the gate opening or the upload's context ending. A
      // negative result means neither happened within 10 s.
      if (core::WaitAnyFor({&open, &ended}, 10s) < 0) return core::New("the gate was never opened");
      // The context ended first, so the upload fails with the context's error, such as canceled or
      // deadline exceeded.
      if (!open.Fired()) return ctx.Err();
      return {};
    };
  }
};

// A view of a store that its owner can close, as a login that ended: every call then fails.
class ClosableGlance final : public glanceImages {
 public:
  explicit ClosableGlance(std::shared_ptr<MemoryGlance> store) : store_(std::move(store)) {}

  // After Close, every call returns kClosed. The inner store stays usable through other views.
  void Close() { closed_ = true; }
  bool Closed() const { return closed_; }

  core::Result<sdi::Image> Create(const core::Context& ctx,
                                  const sdi::ImageCreateOpts& o) override {
    if (closed_) return kClosed;
    return store_->Create(ctx, o);
  }
  core::Error Delete(const core::Context& ctx, const std::string& id) override {
    if (closed_) return kClosed;
    return store_->Delete(ctx, id);
  }
  core::Result<std::vector<sdi::Image>> List(const core::Context& ctx,
                                             const sdi::ImageListOptsWithProperties& o) override {
    if (closed_) return kClosed;
    return store_->List(ctx, o);
  }
  core::Result<int64_t> Upload(const core::Context& ctx, const std::string& id,
                               const sdi::ImageData& data) override {
    if (closed_) return kClosed;
    auto sent = store_->Upload(ctx, id, data);
    // Checked again after the data is sent, so a store closed during a held upload makes that
    // upload fail. The keep-its-own-store test relies on this to show the upload did not use the
    // starter's store.
    if (closed_) return kClosed;  // closed while the data was on its way
    return sent;
  }
  core::Result<sdi::Image> Wait(const core::Context& ctx, const std::string& id,
                                const sdi::ImagePredicate& predicate,
                                const std::vector<sdi::WaitOption>& opts) override {
    if (closed_) return kClosed;
    return store_->Wait(ctx, id, predicate, opts);
  }

 private:
  inline static const core::Error kClosed = core::New("client is already closed");
  std::shared_ptr<MemoryGlance> store_;
  // Atomic because the test thread closes the view while an upload thread may be reading it.
  std::atomic<bool> closed_{false};
};

class CacheTest : public ::testing::Test {
 protected:
  clocking::FakeClock clock_;
  // Shared so that ClosableGlance views and caches can hold the same store. Some tests replace it
  // at the start of each case to start from an empty store.
  std::shared_ptr<MemoryGlance> glance_ = std::make_shared<MemoryGlance>(&clock_);
  httpfake::Server server_;
  appliancefake::DownloadArea area_{server_};
  // Three entries, two of them ending in ".qcow2". The test expects only the last such entry, 3 <<
  // 20 = 3145728 bytes of pattern, to be uploaded.
  std::shared_ptr<const SyntheticZip> zip_ =
      std::make_shared<const SyntheticZip>(std::vector<ZipItem>{
          ZipItem::Bytes("first.qcow2", "an older disk"), ZipItem::Bytes("notes.txt", "n", true),
          ZipItem::Pattern("KPXAppliance.qcow2", 3 << 20)});
  // The archive path names build 24.10.2, which most tests request.
  std::string url_ = area_.AddArchive("/24.10.2/KPXAppliance.zip", zip_);
  core::Context ctx_ = core::Context::Background();
  int factory_calls_ = 0;

  // WithInsecureHTTP is needed because the fake server's URLs are not https; the strict cache in
  // RefusesArchivesItCannotTrust fails on them. The one-hour upload time-out is what the time-out
  // test passes by advancing the clock 1h. Caches built with the same non-empty project share
  // uploads across instances.
  Cache Make(std::string project = "") {
    std::vector<Option> opts = {WithClock(&clock_), WithInsecureHTTP(true), WithUploadTimeout(1h)};
    if (!project.empty()) opts.push_back(WithProject(project));
    return NewCache(glance_, "KPXAppliance", opts);
  }
  // Counts calls so tests can tell whether a caller asked for progress sinks. The count stays 0
  // when an active image is reused, and is 1 for the caller that uploads.
  SinkFactory Factory(tmtest::ProgressLog& r) {
    return [this, &r] {
      ++factory_calls_;
      return r.Sinker();
    };
  }
};

TEST_F(CacheTest, ReusesAnActiveImageWithoutUploading) {
  // A queued image of the wanted build and a newer active build are both present, so the match
  // must need both the version and the active status.
  glance_->Add("24.10.2", "queued", clock_.Now());  // not active: never reused
  const std::string id = glance_->Add("24.10.2", "active", clock_.Now());
  glance_->Add("24.10.3", "active", clock_.Now());
  tmtest::ProgressLog r;
  Cache cache = Make();
  auto lease = cache.AcquireImage(ctx_, url_, ImageVersion("24.10.2"), Factory(r));
  ASSERT_OK(lease);
  EXPECT_EQ(lease->image_id(), id);
  EXPECT_EQ(factory_calls_, 0);
  EXPECT_EQ(glance_->creates, 0);
  // No request reached the archive, so nothing was downloaded.
  EXPECT_TRUE(area_.FileRequests("/24.10.2/KPXAppliance.zip").empty());
}

TEST_F(CacheTest, StreamsTheLastDiskImageIntoANewImage) {
  tmtest::ProgressLog r;
  Cache cache = Make();
  auto lease = cache.AcquireImage(ctx_, url_, ImageVersion("24.10.2"), Factory(r));
  ASSERT_OK(lease);
  ASSERT_EQ(glance_->images.size(), 1u);
  const sdi::Image& img = glance_->images[0];
  EXPECT_EQ(lease->image_id(), img.id);
  EXPECT_EQ(img.name, "zarn-velt-va-24.10.2-cache");
  EXPECT_EQ(img.disk_format, "qcow2");
  EXPECT_EQ(img.container_format, "bare");
  EXPECT_EQ(img.TextProperty("zarnvelt.cache.type"), "va");
  EXPECT_EQ(img.TextProperty("zarnvelt.cache.component"), "KPXAppliance");
  EXPECT_EQ(img.TextProperty("zarnvelt.build.version"), "24.10.2");
  // Besides those, the id of the upload attempt that made it.
  auto attempt = img.TextProperty("zarnvelt.cache.attempt");
  ASSERT_TRUE(attempt);
  EXPECT_TRUE(uuidx::UUID::Parse(*attempt)) << *attempt;
  // Four properties in all: type, component, build version and the attempt id.
  EXPECT_EQ(img.properties.size(), 4u);
  // The last ".qcow2" entry of the directory, whole.
  const std::string& data = glance_->uploaded[img.id];
  ASSERT_EQ(data.size(), zip_->EntrySize("KPXAppliance.qcow2"));
  // Checks one byte in the middle against the pattern, so data from the wrong entry or the wrong
  // offset would fail.
  EXPECT_EQ(data[12345], SyntheticZip::PatternByte(12345));
  EXPECT_EQ(factory_calls_, 1);
  EXPECT_TRUE(tmtest::Eventually([&] { return r.Closed(); }, 5s));
  // Whole percentage points, never going back, no final 100 of the cache's own.
  auto pcts = r.Pcts();
  ASSERT_FALSE(pcts.empty());
  // Each report is at least one point above the one before.
  for (size_t k = 1; k < pcts.size(); ++k) EXPECT_GE(pcts[k] - pcts[k - 1], 1.0f);
  EXPECT_GE(pcts.front(), 1.0f);
  EXPECT_LE(pcts.back(), 100.0f);
}

TEST_F(CacheTest, RefusesArchivesItCannotTrust) {
  auto no_disk =
      std::make_shared<const SyntheticZip>(std::vector<ZipItem>{ZipItem::Bytes("readme.txt", "r")});
  const std::string no_disk_url = area_.AddArchive("/n/KPXAppliance.zip", no_disk);
  const std::string https_only = "unsupported image URL (expected https): ";
  struct Case {
    std::string url;
    // Each case carries its own cache, because the https rule depends on cache options and not on
    // the URL alone.
    Cache cache;
    std::string error;
  };
  Cache strict = NewCache(glance_, "KPXAppliance", {WithClock(&clock_)});
  const std::vector<Case> cases = {
      {server_.Url() + "/24.10.2/KPXAppliance.ZIP", Make(),
       "unsupported image URL (expected .zip): \"" + server_.Url() + "/24.10.2/KPXAppliance.ZIP\""},
      {url_, strict, https_only + strx::Quote(url_)},
      {"file:///tmp/KPXAppliance.zip", strict, https_only + "\"file:///tmp/KPXAppliance.zip\""},
      {no_disk_url, Make(), "no .qcow2 file found in zip from " + strx::Quote(no_disk_url)},
  };
  // Copied by value because AcquireImage is called on the copy's cache while the cases are const.
  for (Case c : cases) {
    tmtest::ProgressLog r;
    EXPECT_THAT(c.cache.AcquireImage(ctx_, c.url, ImageVersion("24.10.2"), Factory(r)),
                tmtest::ErrorHasText(c.error))
        << c.url;
  }
  // No case got as far as creating an image.
  EXPECT_EQ(glance_->creates, 0);
}

// Two callers at once, on one cache or on two caches of one project: one upload, one image.
TEST_F(CacheTest, ConcurrentCallersShareOneUpload) {
  for (bool shared_project : {false, true}) {
    SCOPED_TRACE(shared_project ? "two caches of one project" : "one cache");
    // A fresh store for each pass, so the counts below cover only this pass.
    glance_ = std::make_shared<MemoryGlance>(&clock_);
    Cache first = Make(shared_project ? "p-va" : "");
    // In the one-cache case, second is a copy of first. Joining must work through that copy, just
    // as it works across two caches that share the project name.
    Cache second = shared_project ? Make("p-va") : first;
    // The upload waits until the second caller has joined it.
    std::atomic<bool> joined{false};
    // Holds the first caller's upload after its create until the second caller's factory has run,
    // so the second caller is sure to find the upload in flight.
    glance_->before_upload = [&] {
      ASSERT_TRUE(tmtest::Eventually([&] { return joined.load(); }, 5s));
    };
    tmtest::ProgressLog r1, r2;
    core::Result<Lease> a = core::New("not run");
    std::thread t([&] {
      a = first.AcquireImage(ctx_, url_, ImageVersion("24.10.2"), [&] { return r1.Sinker(); });
    });
    // Starts the second caller only after the create, so it cannot win the race and start its own
    // upload.
    ASSERT_TRUE(tmtest::Eventually([&] { return glance_->creates.load() == 1; }, 5s));
    auto b = second.AcquireImage(ctx_, url_, ImageVersion("24.10.2"), [&] {
      joined = true;
      return r2.Sinker();
    });
    t.join();
    ASSERT_OK(a);
    ASSERT_OK(b);
    EXPECT_EQ(a->image_id(), b->image_id());
    EXPECT_EQ(glance_->creates, 1);
    // Exactly one pass of data, so the second caller did not start a second upload.
    EXPECT_EQ(glance_->attempts, 1);
    EXPECT_TRUE(tmtest::Eventually([&] { return r1.Closed() && r2.Closed(); }, 5s));
    // The joined caller still gets progress, from the reports made after it joined.
    EXPECT_FALSE(r2.Pcts().empty());  // the joined caller gets the reports after it joined
  }
}

TEST_F(CacheTest, AJoinedCallerWhoseContextEndsStopsWaitingWhileTheUploadGoesOn) {
  std::atomic<bool> release{false};
  glance_->before_upload = [&] {
    ASSERT_TRUE(tmtest::Eventually([&] { return release.load(); }, 5s));
  };
  Cache cache = Make();
  tmtest::ProgressLog r1, r2;
  core::Result<Lease> a = core::New("not run");
  std::thread t([&] { a = cache.AcquireImage(ctx_, url_, ImageVersion("24.10.2"), Factory(r1)); });
  ASSERT_TRUE(tmtest::Eventually([&] { return glance_->creates.load() == 1; }, 5s));
  // Only the joined caller gets a cancellable context; the starter keeps the background context.
  auto [joined_ctx, cancel] = core::WithCancel(ctx_);
  std::atomic<bool> joined{false};
  core::Result<Lease> b = core::New("not run");
  std::thread u([&] {
    b = cache.AcquireImage(joined_ctx, url_, ImageVersion("24.10.2"), [&] {
      joined = true;
      return r2.Sinker();
    });
  });
  ASSERT_TRUE(tmtest::Eventually([&] { return joined.load(); }, 5s));
  cancel();
  u.join();
  // The joined caller returns with the cancel while the upload is still held in before_upload.
  EXPECT_THAT(b, tmtest::ErrorIs(core::kCanceled));
  release = true;
  t.join();
  ASSERT_OK(a);
  // The joined caller leaving did not stop or restart the upload.
  EXPECT_EQ(glance_->attempts, 1);
  // The sink handed to the leaving caller is still closed once the upload ends.
  EXPECT_TRUE(tmtest::Eventually([&] { return r2.Closed(); }, 5s));
}

// The upload runs on its own context: the caller that started it may be cancelled (or reach
// its deadline) while others wait for it, and they still get the image.
TEST_F(CacheTest, TheStarterLeavingOnlyStopsItsOwnWait) {
  UploadGate gate;
  glance_->upload_gate = gate.Hook();
  Cache cache = Make("p-va");
  tmtest::ProgressLog r1, r2;
  auto [starter_ctx, cancel] = core::WithCancel(ctx_);
  core::Result<Lease> a = core::New("not run");
  std::thread t(
      [&] { a = cache.AcquireImage(starter_ctx, url_, ImageVersion("24.10.2"), Factory(r1)); });
  // Entering the gate means the image was created and its upload is in flight.
  ASSERT_TRUE(tmtest::Eventually([&] { return gate.entered.load() == 1; }, 5s));
  std::atomic<bool> joined{false};
  core::Result<Lease> b = core::New("not run");
  std::thread u([&] {
    // A second cache of the same project joins the upload started by the first cache.
    b = Make("p-va").AcquireImage(ctx_, url_, ImageVersion("24.10.2"), [&] {
      joined = true;
      return r2.Sinker();
    });
  });
  ASSERT_TRUE(tmtest::Eventually([&] { return joined.load(); }, 5s));
  cancel();
  t.join();  // the starter is back while the upload is still held
  EXPECT_THAT(a, tmtest::ErrorIs(core::kCanceled));
  // The gate is still shut, which shows the starter returned before the upload ended.
  EXPECT_FALSE(gate.open.Fired());
  gate.open.Fire();
  u.join();
  ASSERT_OK(b);
  ASSERT_EQ(glance_->images.size(), 1u);
  EXPECT_EQ(b->image_id(), glance_->images[0].id);
  EXPECT_EQ(glance_->images[0].status, "active");
  // Nothing was deleted: the upload was not treated as abandoned, because the second caller was
  // still waiting.
  EXPECT_TRUE(glance_->deleted.empty());
  EXPECT_EQ(glance_->creates, 1);
}

// The caller that started an upload leaves and its image store (its login) is closed: the
// upload goes on with a store of its own, which it closes when it ends.
TEST_F(CacheTest, AnUploadKeepsAStoreOfItsOwnWhenItsStarterLeaves) {
  UploadGate gate;
  glance_->upload_gate = gate.Hook();
  auto starter_store = std::make_shared<ClosableGlance>(glance_);
  std::vector<std::shared_ptr<ClosableGlance>> opened;
  std::mutex opened_mu;
  // Called by the cache to get a store for the upload's own use. Each store is recorded so the
  // test can check how many were opened and whether they were closed. The release function closes
  // that store.
  UploadImagesFunc open = [&](const core::Context&) -> core::Result<OwnedImages> {
    auto own = std::make_shared<ClosableGlance>(glance_);
    std::lock_guard l(opened_mu);
    opened.push_back(own);
    return OwnedImages{own, [own] { own->Close(); }};
  };
  auto cache_of = [&](GlanceImagesPtr store) {
    return NewCache(
        std::move(store), "KPXAppliance",
        {WithClock(&clock_), WithInsecureHTTP(true), WithProject("p-va"), WithUploadImages(open)});
  };
  tmtest::ProgressLog r1, r2;
  auto [starter_ctx, cancel] = core::WithCancel(ctx_);
  core::Result<Lease> a = core::New("not run");
  std::thread t([&] {
    a = cache_of(starter_store)
            .AcquireImage(starter_ctx, url_, ImageVersion("24.10.2"), Factory(r1));
  });
  ASSERT_TRUE(tmtest::Eventually([&] { return gate.entered.load() == 1; }, 5s));
  std::atomic<bool> joined{false};
  core::Result<Lease> b = core::New("not run");
  std::thread u([&] {
    b = cache_of(std::make_shared<ClosableGlance>(glance_))
            .AcquireImage(ctx_, url_, ImageVersion("24.10.2"), [&] {
              joined = true;
              return r2.Sinker();
            });
  });
  ASSERT_TRUE(tmtest::Eventually([&] { return joined.load(); }, 5s));
  cancel();
  t.join();
  // Closed before the gate opens, so an upload still using the starter's store would fail its
  // Upload with kClosed.
  starter_store->Close();  // the starter's login ends with it
  gate.open.Fire();
  u.join();
  EXPECT_THAT(a, tmtest::ErrorIs(core::kCanceled));
  ASSERT_OK(b);
  ASSERT_EQ(glance_->images.size(), 1u);
  EXPECT_EQ(glance_->images[0].status, "active");
  std::lock_guard l(opened_mu);
  // One store was opened for the one shared upload.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0]->Closed()) << "the upload closes its store when it ends";
}

// Nobody waits any more: the upload is cancelled and its image removed; the next caller
// uploads anew. An upload nobody cancels still ends at the upload time-out.
TEST_F(CacheTest, AnUploadEndsWithItsLastCallerOrItsTimeOut) {
  {
    SCOPED_TRACE("the only caller leaves");
    UploadGate gate;
    glance_->upload_gate = gate.Hook();
    Cache cache = Make();
    tmtest::ProgressLog r;
    auto [caller_ctx, cancel] = core::WithCancel(ctx_);
    core::Result<Lease> a = core::New("not run");
    // The gate holds the upload until this caller's cancel reaches it. The gate then returns the
    // context error, which fails the upload.
    std::thread t(
        [&] { a = cache.AcquireImage(caller_ctx, url_, ImageVersion("24.10.2"), Factory(r)); });
    ASSERT_TRUE(tmtest::Eventually([&] { return gate.entered.load() == 1; }, 5s));
    cancel();
    t.join();
    // The only caller's cancel ended the upload itself, because no one else was waiting for it.
    EXPECT_THAT(a, tmtest::ErrorIs(core::kCanceled));
    // The caller returned after the upload had ended and removed its image.
    EXPECT_TRUE(glance_->images.empty());
    EXPECT_EQ(glance_->deleted.size(), 1u);
    // With the gate removed, the next call uploads without being held and makes a second image.
    glance_->upload_gate = nullptr;
    ASSERT_OK(cache.AcquireImage(ctx_, url_, ImageVersion("24.10.2"), Factory(r)));
    EXPECT_EQ(glance_->creates, 2);
  }
  {
    SCOPED_TRACE("the upload time-out passes");
    // A fresh store, so the image check below covers only this case.
    glance_ = std::make_shared<MemoryGlance>(&clock_);
    UploadGate gate;
    glance_->upload_gate = gate.Hook();
    Cache cache = Make();
    tmtest::ProgressLog r;
    core::Result<Lease> a = core::New("not run");
    // The caller uses the background context, so only the upload time-out can end this upload.
    std::thread t([&] { a = cache.AcquireImage(ctx_, url_, ImageVersion("24.10.2"), Factory(r)); });
    ASSERT_TRUE(tmtest::Eventually([&] { return gate.entered.load() == 1; }, 5s));
    // Moves the fake clock past the one-hour upload time-out set by Make, which ends the held
    // upload.
    clock_.Advance(1h);
    t.join();
    EXPECT_THAT(a, tmtest::ErrorIs(core::kDeadlineExceeded));
    EXPECT_TRUE(glance_->images.empty());
  }
}

TEST_F(CacheTest, AFailedUploadReachesEveryCallerAndIsNotKept) {
  // Five broken passes against the default max_attempts of 1, so the only pass breaks at 60% and
  // the upload fails.
  glance_->broken_attempts = 5;
  std::atomic<bool> joined{false};
  // Holds the upload until the second caller has joined, so both callers see the same failure.
  glance_->before_upload = [&] {
    ASSERT_TRUE(tmtest::Eventually([&] { return joined.load(); }, 5s));
  };
  Cache cache = Make();
  tmtest::ProgressLog r1, r2;
  core::Result<Lease> a = core::New("not run");
  std::thread t([&] { a = cache.AcquireImage(ctx_, url_, ImageVersion("24.10.2"), Factory(r1)); });
  ASSERT_TRUE(tmtest::Eventually([&] { return glance_->creates.load() == 1; }, 5s));
  auto b = cache.AcquireImage(ctx_, url_, ImageVersion("24.10.2"), [&] {
    joined = true;
    return r2.Sinker();
  });
  t.join();
  const std::string error =
      "upload cached image \"zarn-velt-va-24.10.2-cache\": connection reset by peer";
  EXPECT_THAT(a, tmtest::ErrorHasText(error));
  // The joined caller gets the same error text, with the image name added.
  EXPECT_THAT(b, tmtest::ErrorHasText(error));
  // The half-written image was deleted.
  EXPECT_TRUE(glance_->images.empty());
  EXPECT_EQ(glance_->deleted.size(), 1u);
  // A later call uploads again.
  glance_->broken_attempts = 0;
  glance_->before_upload = nullptr;
  ASSERT_OK(cache.AcquireImage(ctx_, url_, ImageVersion("24.10.2"), Factory(r1)));
  // The failed upload is not cached as a result; the later call creates a second image.
  EXPECT_EQ(glance_->creates, 2);
}

TEST_F(CacheTest, AFailedCreateLeavesNoImageOfItsOwnAndSparesOtherUploads) {
  struct Case {
    const char* name;
    MemoryGlance::CreateFault fault;
    const char* error;
    size_t deleted;
  };
  // "answer lost" leaves an image that only its attempt id can identify, so one delete is
  // expected. "refused" leaves no image, so none is expected.
  const std::vector<Case> cases = {
      {"answer lost", {true}, "connection reset by peer", 1},
      {"refused", {false}, "create refused", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    glance_ = std::make_shared<MemoryGlance>(&clock_);
    // Another process's upload of the same build, in progress (its data arriving), and an
    // image of an earlier attempt whose data is arriving too.
    const std::string other = glance_->Add("24.10.2", "saving", clock_.Now());
    const std::string earlier = glance_->Add("24.10.2", "saving", clock_.Now());
    // Sets an attempt id on the last added image, "earlier". This id is new and random, so it
    // cannot match the attempt of the cache under test.
    glance_->images.back().properties["zarnvelt.cache.attempt"] =
        Text(uuidx::UUID::NewV4().String());
    glance_->failing_create = c.fault;
    tmtest::ProgressLog r;
    Cache cache = Make();
    EXPECT_THAT(cache.AcquireImage(ctx_, url_, ImageVersion("24.10.2"), Factory(r)),
                tmtest::ErrorHasText(std::string("create cached image "
                                                 "\"zarn-velt-va-24.10.2-cache\": ") +
                                     c.error));
    EXPECT_EQ(glance_->deleted.size(), c.deleted);
    // Only the failed create's own image was removed; the other two images stay in their order.
    EXPECT_EQ(glance_->Ids(), (std::vector<std::string>{other, earlier}));
    // The next call uploads one image of its own.
    auto lease = cache.AcquireImage(ctx_, url_, ImageVersion("24.10.2"), Factory(r));
    ASSERT_OK(lease);
    EXPECT_EQ(glance_->Ids(), (std::vector<std::string>{other, earlier, lease->image_id()}));
  }
}

// A run killed between an image's create and its data left the image queued: the next upload
// of the build fills that image instead of making a second one. When another upload takes the
// same image first (its data arrives, so ours is refused), that upload's image is waited for
// and used, never deleted under it.
TEST_F(CacheTest, AnImageAnEarlierUploadLeftEmptyIsFilledNotDuplicated) {
  for (const bool taken_by_another : {false, true}) {
    SCOPED_TRACE(taken_by_another ? "filled by another upload" : "filled by this one");
    glance_ = std::make_shared<MemoryGlance>(&clock_);
    // Two hours old, so the image is older than the upload time-out, yet it is still filled and
    // not treated as in progress.
    const std::string left = glance_->Add("24.10.2", "queued", clock_.Now() - 2h);
    // Queued images of another build and of another component are not this build's.
    const std::string other_build = glance_->Add("24.10.3", "queued", clock_.Now());
    const std::string other_component =
        glance_->Add("24.10.2", "queued", clock_.Now(), "OtherComponent");
    if (taken_by_another) {
      // Runs at the start of Upload, so the image is active by the status check. The service then
      // refuses our data with 409, as it does for a queued image that someone else filled.
      glance_->before_upload = [&] {
        std::lock_guard l(glance_->mu_);
        for (sdi::Image& i : glance_->images) {
          if (i.id != left) continue;
          i.status = "active";
          // Matches the entry size, so the cache accepts the other upload's image as whole.
          i.size = int64_t{3} << 20;
        }
      };
    }
    Cache cache = Make();
    tmtest::ProgressLog r;
    auto lease = cache.AcquireImage(ctx_, url_, ImageVersion("24.10.2"), Factory(r));
    ASSERT_OK(lease);
    EXPECT_EQ(lease->image_id(), left);
    EXPECT_EQ(glance_->creates, 0);
    EXPECT_TRUE(glance_->deleted.empty());
    EXPECT_EQ(glance_->Ids(), (std::vector<std::string>{left, other_build, other_component}));
    EXPECT_EQ(glance_->images[0].status, "active");
    // When another upload took the image, none of our bytes were stored in it.
    EXPECT_EQ(glance_->uploaded.count(left), taken_by_another ? 0u : 1u);
    if (!taken_by_another) {
      EXPECT_EQ(glance_->uploaded[left].size(), zip_->EntrySize("KPXAppliance.qcow2"));
    }
  }
}

TEST_F(CacheTest, AnImageOfALostCreateThatCannotBeLookedForIsLeftToTheCleanup) {
  // The create stores the image but returns an error, so the cache must look the image up to
  // remove it.
  glance_->failing_create = MemoryGlance::CreateFault{true};
  // Only the look for the image of the failed create is refused.
  glance_->refuse_list = [](const sdi::ImageListOptsWithProperties& o) {
    // Refuses only queries that give a name but no status. The test expects the lookup for the
    // failed create's image to be such a query, while the cache's other lists still succeed.
    return o.status.empty() && !o.name.empty();
  };
  Cache cache = Make();
  tmtest::ProgressLog r;
  EXPECT_THAT(cache.AcquireImage(ctx_, url_, ImageVersion("24.10.2"), Factory(r)),
              tmtest::ErrorHasText("connection reset by peer"));
  ASSERT_EQ(glance_->images.size(), 1u);
  const std::string orphan = glance_->images[0].id;
  // Young, it may be another process's upload: the clean-up spares it until the upload
  // time-out has passed.
  auto keep = [](const core::Context&) {
    return core::Result<std::set<ImageVersion>>(std::set<ImageVersion>{ImageVersion("24.10.2")});
  };
  ASSERT_OK(cache.Cleanup(ctx_, keep));
  // The orphan is younger than the upload time-out, so it is kept.
  EXPECT_EQ(glance_->Ids(), std::vector<std::string>{orphan});
  // 61 minutes is just past the one-hour upload time-out set by Make.
  clock_.Advance(61min);
  ASSERT_OK(cache.Cleanup(ctx_, keep));
  EXPECT_TRUE(glance_->images.empty());
}

TEST_F(CacheTest, ProgressNeverGoesBackAcrossAttempts) {
  // Two passes break at 60% and the third completes, so the same bytes are read three times.
  glance_->broken_attempts = 2;
  glance_->max_attempts = 3;
  Cache cache = Make();
  tmtest::ProgressLog r;
  ASSERT_OK(cache.AcquireImage(ctx_, url_, ImageVersion("24.10.2"), Factory(r)));
  EXPECT_EQ(glance_->attempts, 3);
  ASSERT_TRUE(tmtest::Eventually([&] { return r.Closed(); }, 5s));
  auto pcts = r.Pcts();
  ASSERT_GE(pcts.size(), 90u);
  // Strictly increasing across all three passes, so re-reading bytes already counted adds no
  // reports.
  for (size_t k = 1; k < pcts.size(); ++k) EXPECT_GT(pcts[k], pcts[k - 1]) << k;
  EXPECT_GE(pcts.back(), 99.0f);
}

TEST_F(CacheTest, AnImageThatDoesNotHoldTheWholeEntryIsDeleted) {
  struct Case {
    const char* name;
    std::shared_ptr<const SyntheticZip> zip;
    std::optional<int64_t> reported;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"size the image service reports", zip_, 1000,
       "wait for image \"zarn-velt-va-24.10.2-cache\" to become active"},
      {"CRC of the streamed data",
       std::make_shared<const SyntheticZip>(
           std::vector<ZipItem>{ZipItem::Pattern("KPXAppliance.qcow2", 200000).WithWrongCrc()}),
       std::nullopt, "CRC-32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    glance_ = std::make_shared<MemoryGlance>(&clock_);
    glance_->reported_size = c.reported;
    const std::string url =
        area_.AddArchive("/c/" + std::to_string(&c - cases.data()) + "/x.zip", c.zip);
    tmtest::ProgressLog r;
    EXPECT_THAT(Make().AcquireImage(ctx_, url, ImageVersion("24.10.2"), Factory(r)),
                tmtest::ErrorHasText(c.error));
    EXPECT_TRUE(glance_->images.empty());
    EXPECT_EQ(glance_->deleted.size(), 1u);
  }
}

// A keep-list resolver that marks only v2 as needed.
core::Result<std::set<ImageVersion>> KeepV2(const core::Context&) {
  return std::set<ImageVersion>{ImageVersion("v2")};
}

TEST_F(CacheTest, CleanupDeletesOnlyWhatNoOneNeeds) {
  const auto now = clock_.Now();
  const std::string v1 = glance_->Add("v1", "active", now - 48h);
  // A second image of v1 that is "killed", so v1 has a duplicate. Both are deleted because v1 is
  // neither kept nor pinned.
  const std::string v1_dup = glance_->Add("v1", "killed", now - 48h);
  const std::string v2 = glance_->Add("v2", "active", now - 48h);
  // Kept version, but a queued image three hours old is older than the upload time-out, so it
  // counts as abandoned.
  const std::string v2_stale = glance_->Add("v2", "queued", now - 3h);     // abandoned upload
  const std::string v3_young = glance_->Add("v3", "saving", now - 10min);  // maybe uploading
  const std::string v4 = glance_->Add("v4", "active", now - 48h);
  // Another component's images are never touched by this cache's cleanup.
  const std::string other = glance_->Add("v5", "active", now - 48h, "OtherComponent");

  // Another run of the same project boots from v4.
  Cache run = Make("p-va");
  tmtest::ProgressLog r;
  // v4 is already active, so this lease reuses it without an upload. Holding the lease pins v4
  // against the project's cleanup.
  auto pinned = run.AcquireImage(ctx_, url_, ImageVersion("v4"), Factory(r));
  ASSERT_OK(pinned);

  // A separate cache of the same project must still see the pin held by run.
  Cache cleaner = Make("p-va");
  ASSERT_OK(cleaner.Cleanup(ctx_, &KeepV2));
  std::sort(glance_->deleted.begin(), glance_->deleted.end());
  // deleted is sorted on both sides because the order of deletions is not part of the contract.
  std::vector<std::string> want = {v1, v1_dup, v2_stale};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(glance_->deleted, want);
  EXPECT_EQ(glance_->Ids(), (std::vector<std::string>{v2, v3_young, v4, other}));

  // Closing the lease (twice: it counts once) frees v4 for the next clean-up.
  pinned->Close();
  pinned->Close();
  ASSERT_OK(cleaner.Cleanup(ctx_, &KeepV2));
  EXPECT_EQ(glance_->Ids(), (std::vector<std::string>{v2, v3_young, other}));
}

TEST_F(CacheTest, ALeaseClosedTwiceReleasesOnePin) {
  const std::string v1 = glance_->Add("v1", "active", clock_.Now());
  Cache cache = Make();
  tmtest::ProgressLog r;
  auto a = cache.AcquireImage(ctx_, url_, ImageVersion("v1"), Factory(r));
  // Two leases on one version; each holds its own pin.
  auto b = cache.AcquireImage(ctx_, url_, ImageVersion("v1"), Factory(r));
  ASSERT_OK(a);
  ASSERT_OK(b);
  a->Close();
  a->Close();
  // KeepV2 does not keep v1, so only the pins can spare it.
  ASSERT_OK(cache.Cleanup(ctx_, &KeepV2));
  EXPECT_TRUE(glance_->deleted.empty());  // b still pins v1
  b->Close();
  ASSERT_OK(cache.Cleanup(ctx_, &KeepV2));
  EXPECT_EQ(glance_->deleted, std::vector<std::string>{v1});
}

TEST_F(CacheTest, CleanupThatCannotResolveTheVersionsDeletesNothing) {
  glance_->Add("v1", "active", clock_.Now() - 48h);
  Cache cache = Make();
  int calls = 0;
  // Counts calls, so the test can check that later cleanups pass their own resolver and do not
  // reuse this one.
  auto failing = [&](const core::Context&) -> core::Result<std::set<ImageVersion>> {
    ++calls;
    return core::New("index unreachable");
  };
  EXPECT_THAT(cache.Cleanup(ctx_, failing),
              tmtest::ErrorHasText("get active build versions: index unreachable"));
  // With no keep-list, nothing is deleted, not even the old unkept v1.
  EXPECT_TRUE(glance_->deleted.empty());
  // The marks were cleared: the version is reused, and a later clean-up deletes it.
  tmtest::ProgressLog r;
  auto lease = cache.AcquireImage(ctx_, url_, ImageVersion("v1"), Factory(r));
  ASSERT_OK(lease);
  lease->Close();
  ASSERT_OK(cache.Cleanup(ctx_, &KeepV2));
  EXPECT_EQ(glance_->deleted.size(), 1u);
  // The failing resolver was called once, by the first cleanup only.
  EXPECT_EQ(calls, 1);
}

TEST_F(CacheTest, FailedDeletionsAreOnlyLoggedAndTheVersionStaysUsable) {
  const std::string v1 = glance_->Add("v1", "active", clock_.Now() - 48h);
  // Every delete fails, but the cleanup still returns success.
  glance_->fail_deletes = true;
  Cache cache = Make();
  ASSERT_OK(cache.Cleanup(ctx_, &KeepV2));
  tmtest::ProgressLog r;
  // v1 must still be found and reused after the failed deletion attempt.
  auto lease = cache.AcquireImage(ctx_, url_, ImageVersion("v1"), Factory(r));
  ASSERT_OK(lease);
  EXPECT_EQ(lease->image_id(), v1);
}

// Reads `total` bytes in pieces of `step` through a progress reader; the percentages reported.
std::vector<float> Reports(size_t total, size_t step) {
  tmtest::ProgressLog r;
  {
    // The sink and reader live in this block so the sink is closed before the log is read.
    dynamicProgressSinker sink;
    sink.Add(r.Sinker());
    // The mark is shared across readers; here a single reader uses it.
    auto mark = std::make_shared<progressMark>();
    progressReader reader(httpc::MakeBytesBody(std::string(total, 'x')),
                          static_cast<int64_t>(total), &sink, mark);
    std::string buf(step, '\0');
    while (true) {
      auto n = reader.Read(buf.data(), buf.size());
      // Stops at the end of data or at the first read error.
      if (!n.ok() || *n == 0) break;
    }
    sink.Close();
  }
  return r.Pcts();
}

TEST(ProgressReaderTest, ReportsWholePercentagePoints) {
  // 1000 bytes read 10 at a time: each read adds exactly one point, giving 100 reports from 1 to
  // 100.
  auto by10 = Reports(1000, 10);
  ASSERT_EQ(by10.size(), 100u);
  EXPECT_FLOAT_EQ(by10.front(), 1.0f);
  EXPECT_FLOAT_EQ(by10.back(), 100.0f);
  // 1000 bytes read 3 at a time. The expected values fit a report whenever progress is at least
  // one point above the last report. 9 bytes (0.9) is skipped and 12 bytes gives 1.2. The next
  // report needs 2.2 or more: 21 bytes (2.1) is skipped and 24 bytes gives 2.4. This gives 1.2 × k
  // for k = 1 to 83, ending at 99.6, while the final 100.0 is only 0.4 above and is not reported.
  auto by3 = Reports(1000, 3);
  ASSERT_EQ(by3.size(), 83u);
  EXPECT_FLOAT_EQ(by3[0], 1.2f);
  EXPECT_FLOAT_EQ(by3[1], 2.4f);
  EXPECT_FLOAT_EQ(by3[2], 3.6f);
  EXPECT_FLOAT_EQ(by3.back(), 99.6f);
  // An empty body gives no reports.
  EXPECT_TRUE(Reports(0, 10).empty());
}

TEST(DynamicProgressSinkerTest, ASinkAddedAfterCloseIsClosedAtOnce) {
  dynamicProgressSinker sink;
  sink.Close();
  tmtest::ProgressLog r;
  // Adding a sink after the close closes that sink at once.
  sink.Add(r.Sinker());
  EXPECT_TRUE(r.Closed());
}

}  // namespace
}  // namespace vaimg
