/*
 * Tests the image facade against a fake image service and a fake clock. Each test logs in, creates
 * images and checks what the facade returns against the requests the fake server recorded. Upload
 * data is generated from byte positions, so every reader yields the same bytes from the start and
 * a broken attempt can be told apart from a complete one. AdvanceUntilDone moves the clock in
 * one-second steps, so back-offs and once-a-second waits finish without real sleeping.
 */
#include "connector/internal/openstack/sdi/image_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>

#include "connector/internal/openstack/sdi/client.h"
#include "connector/internal/openstack/sdi/status_error.h"
#include "testing/clock_driver.h"
#include "testing/clusterfake/glance.h"
#include "testing/clusterfake/sdi_env.h"
#include "testing/error_matchers.h"

namespace sdi {
namespace {

using nlohmann::json;

// The byte at a position depends only on that position, so any reader opened anew produces the
// same data, and Bytes(n) is the exact expected content.
char ByteAt(size_t i) { return static_cast<char>((i * 31 + 7) % 251); }

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = ByteAt(i);
  return s;
}

// Generated data of a length that the reader does not announce, handed out in uneven
// pieces; it fails after `fail_after` bytes when that is set.
class GeneratedBody final : public httpc::Body {
 public:
  GeneratedBody(size_t size, std::optional<size_t> fail_after)
      : size_(size), fail_after_(fail_after) {}
  // Returns 0 at the end of the data. For example, with size 10 the first Read returns 10 and the
  // next returns 0.
  core::Result<size_t> Read(char* buf, size_t n) override {
    if (fail_after_ && pos_ >= *fail_after_) return core::New("source broke");
    // Pieces are capped at 4099 bytes so the reader never lines up with the sender's buffer sizes.
    size_t want = std::min({n, size_ - pos_, size_t{4099}});
    // Stops exactly at fail_after_, so the next Read is the one that fails.
    if (fail_after_) want = std::min(want, *fail_after_ - pos_);
    for (size_t i = 0; i < want; ++i) buf[i] = ByteAt(pos_ + i);
    pos_ += want;
    return want;
  }

 private:
  size_t size_;
  std::optional<size_t> fail_after_;
  size_t pos_ = 0;
};

// Image data of `size` bytes that counts how often it was opened; the first reader fails
// after `first_fails_after` bytes when that is set.
struct Source {
  size_t size = 0;
  std::optional<size_t> first_fails_after{};
  // Shared between copies of the Source, so every lambda copied from it counts into the same
  // counter.
  std::shared_ptr<std::atomic<int>> opens = std::make_shared<std::atomic<int>>(0);

  ImageData Data(bool announce_size = false) const {
    // Captures a copy of the Source, so the returned data stays usable after the original goes
    // away.
    return {[*this]() -> core::Result<httpc::BodyPtr> {
              // Only the first opening gets first_fails_after; each later attempt reads the whole
              // data.
              const bool first = (*opens)++ == 0;
              return httpc::BodyPtr(
                  std::make_shared<GeneratedBody>(size, first ? first_fails_after : std::nullopt));
            },
            announce_size ? static_cast<int64_t>(size) : -1};
  }
};

class ImageTest : public ::testing::Test {
 protected:
  // When login fails, the test is marked failed and a default facade is returned, so the caller
  // still gets a value.
  ImageServiceImages Glance(bool retries = true) {
    std::vector<ClientOption> opts;
    if (retries) opts.push_back(WithRetryOptions(tmtest::SdiEnv::ConnectorRetries()));
    auto c = env.Login(std::move(opts));
    EXPECT_OK(c);
    return c.ok() ? c->ImageService("", {}).Images() : ImageServiceImages();
  }
  // Returns the id of a new image that has no data yet, or an empty id when creation failed.
  std::string Queued(const ImageServiceImages& images) {
    auto img =
        images.Create(env.ctx, {.name = "img", .container_format = "bare", .disk_format = "qcow2"});
    EXPECT_OK(img);
    return img.ok() ? img->id : "";
  }

  // Tokens too short-lived for the token-reset worker: the only timers on the fake clock are
  // the waits and back-offs under test.
  void SetUp() override { env.keystone.SetTokenLife(std::chrono::seconds(599)); }

  tmtest::SdiEnv env;
  clusterfake::Glance glance{env.keystone};
};

// Each expected string checks ordering and encoding. Keys are sorted across standard keys and
// properties, repeated "tag" values keep their given order (b before a), and a space becomes "+"
// while "/", "&" and "=" are percent-encoded.
TEST(ImageListQueryTest, PropertiesJoinTheStandardKeysInAlphabeticalOrder) {
  struct Case {
    ImageListOptsWithProperties opts;
    std::string query;
  };
  const std::map<std::string, std::string> cache_props = {
      {"zarnvelt.cache.type", "va"},
      {"zarnvelt.cache.component", "KPXAppliance"},
      {"zarnvelt.build.version", "24.10.39432"}};
  const Case cases[] = {
      {{{.name = "zarn-velt-va-24.10.39432-cache", .status = "active"}, cache_props},
       "?name=zarn-velt-va-24.10.39432-cache&status=active&zarnvelt.build.version=24.10.39432"
       "&zarnvelt.cache.component=KPXAppliance&zarnvelt.cache.type=va"},
      {{{.limit = 5, .visibility = "private", .tags = {"b", "a"}}, {}},
       "?limit=5&tag=b&tag=a&visibility=private"},
      {{{}, {{"zarnvelt.cache.component", "KPX Appliance/1&x=y"}}},
       "?zarnvelt.cache.component=KPX+Appliance%2F1%26x%3Dy"},
      // A property named like a standard key replaces it.
      {{{.status = "queued"}, {{"status", "active"}}}, "?status=active"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.opts.ToImageListQuery(), c.query);
}

TEST_F(ImageTest, ListSendsThePropertyQueryAndFollowsNext) {
  // Two images per page, so five matching images take three GETs that follow "next".
  glance.SetPageSize(2);
  const json cache = {{"zarnvelt.cache.type", "va"}, {"zarnvelt.cache.component", "KPXAppliance"}};
  std::vector<std::string> cached;
  for (int i = 0; i < 5; ++i) {
    json img = cache;
    img["name"] = "zarn-velt-va-" + std::to_string(i) + "-cache";
    img["zarnvelt.build.version"] = std::to_string(i);
    cached.push_back(glance.Add(img));
  }
  // This image lacks one of the two filtered properties, so the list must not include it.
  glance.Add({{"name", "other"}, {"zarnvelt.cache.type", "va"}});
  ImageServiceImages images = Glance();

  ImageListOptsWithProperties all_cached;
  all_cached.properties = {{"zarnvelt.cache.type", "va"},
                           {"zarnvelt.cache.component", "KPXAppliance"}};
  auto got = images.List(env.ctx, all_cached);
  ASSERT_OK(got);
  std::vector<std::string> ids;
  for (const Image& i : *got) ids.push_back(i.id);
  EXPECT_EQ(ids, cached);
  auto sent = env.server.Requests("GET", "/image/v2/images");
  ASSERT_EQ(sent.size(), 3u);  // 2 + 2 + 1
  // The recorded query has no leading "?", and the properties appear in sorted key order.
  EXPECT_EQ(sent[0].query, "zarnvelt.cache.component=KPXAppliance&zarnvelt.cache.type=va");
  EXPECT_EQ((*got)[3].TextProperty("zarnvelt.build.version"), "3");

  ImageListOptsWithProperties one = all_cached;
  one.name = "zarn-velt-va-2-cache";
  one.status = "active";
  one.properties["zarnvelt.build.version"] = "2";
  glance.Add({{"name", one.name},
              {"zarnvelt.cache.type", "va"},
              {"zarnvelt.cache.component", "KPXAppliance"},
              {"zarnvelt.build.version", "2"}});
  env.server.ClearRequests();
  auto active = images.List(env.ctx, one);
  ASSERT_OK(active);
  EXPECT_TRUE(active->empty());  // the only one of that version is still queued
  sent = env.server.Requests("GET", "/image/v2/images");
  // The answer fits in one page, so no "next" is followed.
  ASSERT_EQ(sent.size(), 1u);
  // Compares the sent query with the facade's own query builder, prefixed with "?" to match.
  EXPECT_EQ("?" + sent[0].query, one.ToImageListQuery());

  auto none = images.List(env.ctx, {{.name = "missing"}, {}});
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());

  // A hidden image is listed only when asked for, as the service lists it.
  const std::string hidden = glance.Add({{"name", "hidden"}, {"os_hidden", true}});
  // The first pair sends no os_hidden and expects 0 results; the second sends true and expects the
  // hidden image.
  for (const auto& [asked, want] :
       {std::pair{std::optional<bool>(), 0u}, {std::optional<bool>(true), 1u}}) {
    ImageListOptsWithProperties by_name;
    by_name.name = "hidden";
    by_name.os_hidden = asked;
    auto got_hidden = images.List(env.ctx, by_name);
    ASSERT_OK(got_hidden);
    EXPECT_EQ(got_hidden->size(), want);
  }
}

TEST_F(ImageTest, CreateGetDelete) {
  ImageServiceImages images = Glance();
  // min_disk = 0 is set explicitly, so the body must contain "min_disk":0 even though the value is
  // zero.
  auto created = images.Create(env.ctx, {.name = "img",
                                         .container_format = "bare",
                                         .disk_format = "qcow2",
                                         .min_disk = 0,
                                         .properties = {{"zarnvelt.cache.type", "va"}}});
  ASSERT_OK(created);
  auto posted = env.server.Requests("POST", "/image/v2/images");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(json::parse(posted[0].body),
            json::parse(R"({"name":"img","container_format":"bare","disk_format":"qcow2",
                            "min_disk":0,"zarnvelt.cache.type":"va"})"));
  EXPECT_EQ(created->status, "queued");
  EXPECT_EQ(created->TextProperty("zarnvelt.cache.type"), "va");
  // The created image carries os_hash_algo as a JSON null, so TextProperty returns none even
  // though the key is present.
  EXPECT_EQ(created->TextProperty("os_hash_algo"), std::nullopt);  // null, not text
  EXPECT_EQ(created->TextProperty("missing"), std::nullopt);
  EXPECT_EQ(created->properties.count("self"), 0u);

  auto again = created->Get(env.ctx);
  ASSERT_OK(again);
  // Only the imageData parts are compared, because the Image also holds the facade that returned
  // it.
  EXPECT_EQ(static_cast<const imageData&>(*again), static_cast<const imageData&>(*created));

  ASSERT_OK(images.Delete(env.ctx, created->id));
  EXPECT_EQ(httperr::StatusOf(Cause(images.Get(env.ctx, created->id).error())), 404);
  EXPECT_EQ(httperr::StatusOf(Cause(images.Delete(env.ctx, created->id))), 404);
  // Two GETs for the image id: the one made through created->Get and one that got 404. This shows
  // a 404 is not repeated.
  EXPECT_EQ(env.server.Requests("GET", "/image/v2/images/" + created->id).size(), 2u);

  EXPECT_THAT(images.Create(env.ctx, {.disk_format = "qcow2"}).error(),
              tmtest::ErrorHasText("image name is required"));
  // The nameless create was refused before sending, so the POST count is still 1.
  EXPECT_EQ(env.server.Requests("POST", "/image/v2/images").size(), 1u);
}

// What the service refuses reaches the caller once, with its status and the framework's
// error body: a disk format it does not know, and a second upload of an image's data.
TEST_F(ImageTest, RefusalsOfTheServiceAreNotRetried) {
  ImageServiceImages images = Glance();
  auto bad =
      images.Create(env.ctx, {.name = "img", .container_format = "bare", .disk_format = "qcow3"});
  // The unknown disk format gets a 400, and exactly one POST is recorded, so it was not retried.
  EXPECT_EQ(httperr::StatusOf(Cause(bad.error())), 400);
  EXPECT_EQ(env.server.Requests("POST", "/image/v2/images").size(), 1u);

  const std::string id = Queued(images);
  ASSERT_OK(images.Upload(env.ctx, id, Source{.size = 10}.Data()));
  auto twice = images.Upload(env.ctx, id, Source{.size = 10}.Data());
  ASSERT_FALSE(twice.ok());
  // One PUT per upload call: the 409 for the second upload was not retried.
  EXPECT_EQ(env.server.Requests("PUT", "/image/v2/images/" + id + "/file").size(), 2u);
  auto* refusal = dynamic_cast<const httperr::StatusError*>(Cause(twice.error()).node());
  ASSERT_NE(refusal, nullptr) << twice.error().text();
  EXPECT_EQ(refusal->status(), 409);
  const json body = json::parse(refusal->body());
  EXPECT_EQ(body["code"], "409 Conflict");
  EXPECT_EQ(body["title"], "Conflict");
  EXPECT_THAT(body["message"].get<std::string>(),
              ::testing::HasSubstr("Image status transition from active to saving"));
}

TEST_F(ImageTest, ACreateThatMayHaveMadeTheImageIsNotSentAgain) {
  ImageServiceImages images = Glance();
  // A create answered with 502 or 504 may already have made the image, so it must reach the caller
  // after a single POST.
  for (int status : {502, 504}) {
    SCOPED_TRACE(status);
    env.server.ClearRequests();
    env.keystone.Inject("POST", "/image/v2/images", {httpfake::Reply::Status(status)});
    core::Result<Image> img = core::New("not run");
    // The clock advances in one-second steps so that any retry back-off could run; the POST count
    // proves no retry was sent.
    tmtest::AdvanceUntilDone(
        env.clock, [&] { img = images.Create(env.ctx, {.name = "img"}); }, std::chrono::seconds(1));
    EXPECT_EQ(httperr::StatusOf(Cause(img.error())), status);
    EXPECT_EQ(env.server.Requests("POST", "/image/v2/images").size(), 1u);
  }
  // Other operations are still repeated after a server error.
  const std::string id = Queued(images);
  env.keystone.Inject("GET", "/image/v2/images/" + id, {httpfake::Reply::Status(502)});
  core::Result<Image> got = core::New("not run");
  tmtest::AdvanceUntilDone(
      env.clock, [&] { got = images.Get(env.ctx, id); }, std::chrono::seconds(1));
  ASSERT_OK(got);
  // The injected 502 is answered only once, so the retried GET succeeds and two GETs are recorded.
  EXPECT_EQ(env.server.Requests("GET", "/image/v2/images/" + id).size(), 2u);
}

TEST_F(ImageTest, AnswersWithAnotherSuccessStatusAreErrors) {
  // Operations that run once: the runner would retry such an answer as a failure.
  ImageServiceImages images = Glance(/*retries=*/false);
  const std::string id = Queued(images);
  env.keystone.Inject("POST", "/image/v2/images",
                      {httpfake::Reply::Json(200, R"({"id":"x","name":"img"})")});
  // Create accepts only 201, so a 200 comes back as a status error carrying 200.
  EXPECT_EQ(httperr::StatusOf(Cause(images.Create(env.ctx, {.name = "img"}).error())), 200);
  env.keystone.Inject("PUT", "/image/v2/images/" + id + "/file", {httpfake::Reply::Status(200)});
  // Upload accepts only 204, so a 200 is likewise an error with status 200.
  EXPECT_EQ(httperr::StatusOf(Cause(images.Upload(env.ctx, id, Source{.size = 10}.Data()).error())),
            200);
}

TEST_F(ImageTest, UploadOfUnknownLengthIsCountedByteForByte) {
  ImageServiceImages images = Glance();
  // 3 MiB plus 17 bytes, which is not a multiple of the 4099-byte pieces or of any power of two.
  const size_t n = 3 * 1024 * 1024 + 17;
  for (bool announce : {false, true}) {
    SCOPED_TRACE(announce);
    const std::string id = Queued(images);
    Source src{.size = n};
    auto sent = images.Upload(env.ctx, id, src.Data(announce));
    ASSERT_OK(sent);
    EXPECT_EQ(*sent, static_cast<int64_t>(n));
    auto up = glance.Uploads().back();
    EXPECT_EQ(up.bytes, n);
    // The upload is sent chunked exactly when the data's size was not announced.
    EXPECT_EQ(up.chunked, !announce);
    EXPECT_TRUE(glance.Data(id) == Bytes(n));
    auto put = env.server.Requests("PUT", "/image/v2/images/" + id + "/file");
    ASSERT_EQ(put.size(), 1u);
    EXPECT_EQ(put[0].headers.Get("Content-Type"), "application/octet-stream");

    // Uses the facade's own byte count as the size the active image must have.
    auto active = images.Wait(env.ctx, id, ImageUploadedWithSize(*sent));
    ASSERT_OK(active);
    EXPECT_EQ(active->size, static_cast<int64_t>(n));
    EXPECT_EQ(active->checksum.size(), 32u);
    EXPECT_EQ(active->TextProperty("os_hash_algo"), "sha512");
  }
}

TEST_F(ImageTest, FailureInTheMiddleOfAnUploadNeverLeavesATruncatedActiveImage) {
  const size_t n = 256 * 1024 + 3;
  struct Case {
    std::string name;
    // The service fails the first upload with this status after half of it (0: it does not).
    int server_status;
    bool server_kills;
    // The first reader breaks after half of the data.
    bool source_breaks;
    bool uploaded;
  };
  // Three failure paths: the service stores nothing and leaves the image queued, the service kills
  // the image, or the source breaks halfway. Only the killed image must end without data.
  const Case cases[] = {
      {"store fails, image queued again", 500, false, false, true},
      {"store fails, image killed", 503, true, false, false},
      {"source breaks mid-body", 0, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client per case, so retry state from one case does not carry over to the next.
    ImageServiceImages images = Glance();
    const std::string id = Queued(images);
    // The fake fails the next upload with this status after n/2 bytes, and marks the image killed
    // when server_kills is set.
    if (c.server_status) glance.FailNextUpload(c.server_status, n / 2, c.server_kills);
    Source src{.size = n};
    if (c.source_breaks) src.first_fails_after = n / 2;

    core::Result<int64_t> sent = core::New("not run");
    tmtest::AdvanceUntilDone(
        env.clock, [&] { sent = images.Upload(env.ctx, id, src.Data()); }, std::chrono::seconds(1));
    core::Result<Image> waited = core::New("not run");
    tmtest::AdvanceUntilDone(
        env.clock,
        [&] { waited = images.Wait(env.ctx, id, ImageUploadedWithSize(sent.ok() ? *sent : n)); },
        std::chrono::seconds(1));

    // Every attempt read its data from the start: no upload carried a part of it.
    for (const auto& up : glance.Uploads()) {
      if (up.image_id == id) {
        EXPECT_EQ(up.bytes, n);
      }
    }
    // Two openings: the broken first attempt and one retry. In the killed case, the retry is the
    // one refused with 409.
    EXPECT_EQ(*src.opens, 2);
    auto stored = glance.Get(id);
    ASSERT_TRUE(stored.has_value());
    if (c.uploaded) {
      ASSERT_OK(sent);
      EXPECT_EQ(*sent, static_cast<int64_t>(n));
      ASSERT_OK(waited);
      EXPECT_EQ(waited->size, static_cast<int64_t>(n));
      EXPECT_TRUE(glance.Data(id) == Bytes(n));
    } else {
      EXPECT_EQ(httperr::StatusOf(Cause(sent.error())), 409);  // a killed image takes no more data
      EXPECT_NE((*stored)["status"], "active");
      EXPECT_THAT(waited.error(),
                  tmtest::ErrorHasText("unexpected status killed while waiting for image " + id +
                                       " upload completion"));
    }
  }
}

TEST_F(ImageTest, ActiveImageOfAnotherSizeIsRefused) {
  ImageServiceImages images = Glance();
  const std::string id = Queued(images);
  auto sent = images.Upload(env.ctx, id, Source{.size = 100}.Data());
  ASSERT_OK(sent);
  // Asks for one byte more than was sent: the active image holds 100 bytes, so the predicate
  // refuses it.
  auto waited = images.Wait(env.ctx, id, ImageUploadedWithSize(*sent + 1));
  EXPECT_THAT(waited.error(),
              tmtest::ErrorHasText("image " + id + " is active with 100 bytes, 101 were uploaded"));
}

TEST_F(ImageTest, WaitFollowsTheStatusOncePerSecond) {
  ImageServiceImages images = Glance();
  struct Case {
    std::vector<std::string> script;
    bool remove = false;
    size_t reads;
    std::string error;  // empty: the wait ends active
  };
  // The fake serves the scripted statuses on the first reads and then the real status, which is
  // active after the upload. This gives 3, 2 and 1 reads. In the third case the image was deleted,
  // so the first read's 404 ends the wait at once.
  const Case cases[] = {
      {{"queued", "saving"}, false, 3, ""},
      {{"saving", "killed"}, false, 2, "unexpected status killed while waiting for image "},
      {{}, true, 1, "answered with status 404"},
  };
  for (const Case& c : cases) {
    const std::string id = Queued(images);
    ASSERT_OK(images.Upload(env.ctx, id, Source{.size = 10}.Data()));
    glance.ScriptReads(id, c.script);
    if (c.remove) {
      ASSERT_OK(images.Delete(env.ctx, id));
    }
    const auto start = env.clock.Now();
    core::Result<Image> got = core::New("not run");
    tmtest::AdvanceUntilDone(
        env.clock, [&] { got = images.Wait(env.ctx, id, ImageUploadingFinished); },
        std::chrono::seconds(1));
    EXPECT_EQ(env.server.Requests("GET", "/image/v2/images/" + id).size(), c.reads);
    // Reads are one second apart, so 3 reads take 2 seconds, and a wait that ends on its first
    // read takes no time.
    EXPECT_EQ(env.clock.Now() - start, std::chrono::seconds(c.reads - 1));
    if (c.error.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(got->status, "active");
    } else {
      EXPECT_THAT(got.error(), tmtest::ErrorHasText(c.error));
    }
  }
}

TEST_F(ImageTest, IdsAreOnePathSegment) {
  ImageServiceImages images = Glance();
  // A "/" or "?" in the id is escaped into one path segment, so the request goes to a single,
  // nonexistent image and gets 404.
  EXPECT_EQ(httperr::StatusOf(Cause(images.Get(env.ctx, "a/b?c").error())), 404);
  EXPECT_EQ(env.server.Requests().back().target, "/image/v2/images/a%2Fb%3Fc");
  const size_t before = env.server.Requests().size();
  Source src{.size = 10};
  // The ids "", "." and ".." cannot stand as one path segment, so Upload and Delete refuse them
  // before sending.
  for (const char* id : {"", ".", ".."}) {
    const std::string segment = "invalid path segment \"" + std::string(id) + "\"";
    EXPECT_THAT(images.Upload(env.ctx, id, src.Data()), tmtest::ErrorHasText(segment)) << id;
    EXPECT_THAT(images.Delete(env.ctx, id), tmtest::ErrorHasText(segment)) << id;
  }
  EXPECT_EQ(env.server.Requests().size(), before);
  // The data was never opened, because the id was refused before any attempt.
  EXPECT_EQ(*src.opens, 0);
}

TEST_F(ImageTest, RequestsAreCountedUnderTheirOperationNames) {
  auto counted = NewMetrics("");
  auto c = env.LoginCounted(counted);
  ASSERT_OK(c);
  // The facade is taken from the counted client, so every request it makes is recorded in the
  // metrics.
  const ImageServiceImages n = c->ImageService("", {}).Images();
  // Each request is counted whatever its answer: the outcomes are not looked at.
  auto img = n.Create(env.ctx, {.name = "img", .container_format = "bare", .disk_format = "qcow2"});
  ASSERT_OK(img);
  (void)n.List(env.ctx, {});
  (void)n.Get(env.ctx, img->id);
  (void)n.Upload(env.ctx, img->id, Source{.size = 10}.Data());
  (void)n.Delete(env.ctx, img->id);
  // The login's token request is counted too, under its own operation name.
  EXPECT_EQ(
      tmtest::SdiEnv::Counted(*counted),
      (std::set<std::string>{"POST auth.tokens.create", "POST images.create", "GET images.list",
                             "GET images.get", "PUT images.upload", "DELETE images.delete"}));
}

}  // namespace
}  // namespace sdi
