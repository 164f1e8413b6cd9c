#include "connector/pkg/va/vaimg/cache.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "connector/pkg/va/vaimg/dynamic_progress_sinker.h"
#include "connector/pkg/va/vaimg/progress_reader.h"
#include "connector/pkg/zipopen/opener.h"
#include "pkg/clocking/deadline.h"
#include "pkg/context/cleanupctx/cleanupctx.h"
#include "pkg/context/joinctx/joinctx.h"
#include "pkg/core/signal.h"
#include "pkg/http/httperr/httperr.h"
#include "pkg/logcore/context.h"
#include "pkg/strx/strx.h"
#include "pkg/syncx/thread.h"
#include "pkg/urlx/url.h"
#include "pkg/uuidx/uuid.h"

namespace vaimg {

namespace {

constexpr char kTypeProperty[] = "zarnvelt.cache.type";
constexpr char kComponentProperty[] = "zarnvelt.cache.component";
constexpr char kVersionProperty[] = "zarnvelt.build.version";
// A random id of the upload attempt that created the image: after a create whose answer was
// lost, it tells this attempt's image from another process's upload of the same build.
constexpr char kAttemptProperty[] = "zarnvelt.cache.attempt";

// How long an upload that ended (cancelled, timed out) still has to delete its half-made
// image.
constexpr auto kUploadCleanupGrace = std::chrono::seconds(30);

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

logcore::Field VersionField(const ImageVersion& v) {
  return logcore::Str("build-version", v.String());
}

}  // namespace

// An upload in progress. It runs on a worker of its own, in a context of its own: the callers
// that started or joined it only wait for it, so one that leaves (cancelled, past its
// deadline) never ends it for the others. The last caller to leave before it ends cancels
// it; the last caller to stop waiting joins the worker.
//
// Under the state's mutex: `waiters`, `finished`, `image_id`, `err`. `image_id` and `err` are
// set, and every waiter's pin taken, before `done` fires.
struct inFlight {
  dynamicProgressSinker broadcast;
  std::string image_id;
  core::Error err;
  core::Signal done;
  int waiters = 0;
  bool finished = false;
  core::CancelFunc cancel;  // ends the upload's context
  std::thread worker;
};

struct versionEntry {
  int pin_count = 0;
  bool pending_del = false;
};

struct Cache::State {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<inFlight>> uploads;
  std::map<std::string, versionEntry> entries;

  versionEntry& ensureEntry(const ImageVersion& v) { return entries[v.String()]; }
};

namespace {

// The tables shared by the caches of one project and component, for as long as a cache of
// them lives.
std::shared_ptr<Cache::State> SharedState(const std::string& project,
                                          const std::string& component) {
  if (project.empty()) return std::make_shared<Cache::State>();
  static std::mutex mu;
  static std::map<std::pair<std::string, std::string>, std::weak_ptr<Cache::State>> states;
  std::lock_guard l(mu);
  std::erase_if(states, [](const auto& kv) { return kv.second.expired(); });
  auto& slot = states[{project, component}];
  std::shared_ptr<Cache::State> st = slot.lock();
  if (!st) {
    st = std::make_shared<Cache::State>();
    slot = st;
  }
  return st;
}

}  // namespace

std::string cacheImageName(const ImageVersion& version) {
  return "zarn-velt-va-" + version.String() + "-cache";
}

Cache NewCache(GlanceImagesPtr glance, std::string component, std::vector<Option> opts) {
  Cache c;
  c.glance_ = std::move(glance);
  c.component_ = std::move(component);
  for (const Option& o : opts) o(c.opts_);
  // Without a client of the caller, a plain one on the real clock.
  if (!c.opts_.http_client.valid()) {
    c.opts_.http_client = httpc::ClientBuilder(clocking::Real()).Build();
  }
  if (!c.opts_.image_http_client.valid()) c.opts_.image_http_client = c.opts_.http_client;
  if (!c.opts_.clock) c.opts_.clock = clocking::Real();
  c.state_ = SharedState(c.opts_.project, c.component_);
  return c;
}

// Under mu: pins the version and makes the lease that unpins it.
Lease Cache::newLease(const ImageVersion& version, std::string image_id) {
  ++state_->ensureEntry(version).pin_count;
  return adoptPin(version, std::move(image_id));
}

// A lease over a pin of the version that is taken already.
Lease Cache::adoptPin(const ImageVersion& version, std::string image_id) {
  std::weak_ptr<State> weak = state_;
  return Lease(std::move(image_id), [weak, v = version.String()] {
    auto st = weak.lock();
    if (!st) return;
    std::lock_guard l(st->mu);
    auto it = st->entries.find(v);
    if (it != st->entries.end() && it->second.pin_count > 0) --it->second.pin_count;
  });
}

core::Result<std::vector<sdi::Image>> Cache::listVersionImages(const core::Context& ctx,
                                                               const ImageVersion& version,
                                                               const std::string& status) {
  sdi::ImageListOptsWithProperties opts;
  opts.name = cacheImageName(version);
  opts.status = status;
  opts.properties = {{kTypeProperty, "va"},
                     {kComponentProperty, component_},
                     {kVersionProperty, version.String()}};
  auto images = glance_->List(ctx, opts);
  if (!images.ok()) {
    return core::Wrap(images.error(), fmt::format("list {} cached images for build {}",
                                                  status == "queued" ? "unfilled" : status,
                                                  strx::Quote(version.String())));
  }
  return images;
}

core::Result<std::optional<Lease>> Cache::findActive(const core::Context& ctx,
                                                     const ImageVersion& version) {
  auto images = listVersionImages(ctx, version, "active");
  if (!images.ok()) return images.error();
  for (const sdi::Image& img : *images) {
    if (img.TextProperty(kVersionProperty) != version.String()) continue;
    std::unique_lock l(state_->mu);
    if (state_->ensureEntry(version).pending_del) continue;
    Lease lease = newLease(version, img.id);
    l.unlock();
    logcore::FromContext(ctx).Info("reusing cached VA image",
                                   {VersionField(version), logcore::Str("image-id", img.id)});
    return std::optional<Lease>(std::move(lease));
  }
  return std::optional<Lease>();
}

core::Result<Lease> Cache::AcquireImage(const core::Context& ctx, const std::string& archive_url,
                                        const ImageVersion& version,
                                        const SinkFactory& sink_factory) {
  auto found = findActive(ctx, version);
  if (!found.ok()) return found.error();
  if (*found) return std::move(**found);

  std::unique_lock l(state_->mu);
  auto it = state_->uploads.find(version.String());
  std::shared_ptr<inFlight> up;
  const bool start = it == state_->uploads.end();
  if (start) {
    up = std::make_shared<inFlight>();
    state_->uploads[version.String()] = up;
  } else {
    up = it->second;
  }
  ++up->waiters;
  l.unlock();
  if (!start) {
    logcore::FromContext(ctx).Info("VA image upload already in progress, waiting",
                                   {VersionField(version)});
  }
  // The factory may take its time (it may open an activity remotely): the tables shared by
  // every run of the project are not held meanwhile. The caller that starts the upload gets
  // every report; a sink added after the upload ended is closed at once.
  up->broadcast.Add(sink_factory ? sink_factory() : nullptr);
  if (start) startUpload(ctx, up, archive_url, version);
  return awaitUpload(ctx, up, version);
}

void Cache::startUpload(const core::Context& ctx, const std::shared_ptr<inFlight>& up,
                        const std::string& archive_url, const ImageVersion& version) {
  logcore::FromContext(ctx).Info("starting VA image download and upload", {VersionField(version)});

  // The upload's own context: the values of the caller that starts it (its logger), none of
  // its ends. It ends at the upload time-out, or when its last waiter leaves; a cleanup
  // context of its own lets it remove a half-made image after that.
  auto [own, cancel] = core::WithCancel(core::Context::Background());
  auto [timed, stop_timer] = clocking::WithTimeout(own, opts_.upload_timeout, opts_.clock);
  auto [uctx, stop_cleanup] =
      cleanupctx::New(joinctx::ValuesReplacing(timed, ctx), kUploadCleanupGrace, opts_.clock);
  up->cancel = cancel;
  // Ends the upload with its outcome: every waiter is woken, and a later caller starts anew
  // after a failure.
  auto finish = [self = *this, up, version, stop_timer = stop_timer, stop_cleanup = stop_cleanup,
                 cancel = cancel](const core::Result<std::string>& id) {
    up->broadcast.Close();
    stop_cleanup();
    stop_timer();
    cancel();
    std::lock_guard l(self.state_->mu);
    up->finished = true;
    if (id.ok()) {
      up->image_id = *id;
      // One pin for every caller still waiting, taken before the entry goes, so that no
      // clean-up can take the image from them.
      self.state_->ensureEntry(version).pin_count += up->waiters;
    } else {
      up->err = id.error();
    }
    auto it = self.state_->uploads.find(version.String());
    if (it != self.state_->uploads.end() && it->second == up) self.state_->uploads.erase(it);
    up->done.Fire();
  };
  // The worker holds copies of what it uses; the caller that joins it outlives it.
  auto worker =
      syncx::StartThread([self = *this, up, archive_url, version, uctx = uctx, finish]() mutable {
        core::Result<std::string> id = core::New("upload not run");
        if (self.opts_.upload_images) {
          // A store of the upload's own: the starter's may be closed when it leaves.
          auto owned = self.opts_.upload_images(uctx);
          if (owned.ok()) {
            self.glance_ = owned->images;
            id = self.doUpload(uctx, archive_url, version, up->broadcast);
            if (owned->close) owned->close();
          } else {
            id = core::Wrap(owned.error(), "open the image service for the upload");
          }
        } else {
          id = self.doUpload(uctx, archive_url, version, up->broadcast);
        }
        finish(id);
      });
  if (!worker.ok()) {
    // At the process's thread limit: this upload fails at once for every waiter.
    finish(core::Wrap(worker.error(), "failed to start the image upload"));
    return;
  }
  up->worker = std::move(*worker);
}

core::Result<Lease> Cache::awaitUpload(const core::Context& ctx,
                                       const std::shared_ptr<inFlight>& up,
                                       const ImageVersion& version) {
  const core::Signal ended = ctx.Done();
  core::WaitAny({&up->done, &ended});
  std::unique_lock l(state_->mu);
  const bool last = --up->waiters == 0;
  const bool finished = up->finished;
  std::optional<Lease> lease;
  core::Error err;
  if (!finished) {
    // This caller leaves; the others still wait. When it was the last one, nobody needs the
    // upload any more: it is cancelled, and a later caller starts a new one.
    if (last) {
      auto it = state_->uploads.find(version.String());
      if (it != state_->uploads.end() && it->second == up) state_->uploads.erase(it);
    }
    err = ctx.Err();
  } else if (up->err) {
    err = up->err;
  } else {
    lease = adoptPin(version, up->image_id);  // the pin the upload took for this caller
  }
  l.unlock();
  if (last) {
    if (!finished) up->cancel();
    if (up->worker.joinable()) up->worker.join();  // none when it could not start
  }
  if (lease) return std::move(*lease);
  return err;
}

core::Result<std::string> Cache::doUpload(const core::Context& ctx, const std::string& archive_url,
                                          const ImageVersion& version,
                                          dynamicProgressSinker& broadcast) {
  const std::string name = cacheImageName(version);
  auto url = urlx::Parse(archive_url);
  if (!url.ok() || !EndsWith(url->path, ".zip")) {
    return core::New("unsupported image URL (expected .zip): " + strx::Quote(archive_url));
  }
  // The archive's address comes from a remote index: it is read over https only.
  if (url->scheme != "https" && !(opts_.insecure_http && url->scheme == "http")) {
    return core::New("unsupported image URL (expected https): " + strx::Quote(archive_url));
  }
  zipopen::Opener opener = zipopen::NewOpener({zipopen::WithHTTPClient(opts_.image_http_client)});
  auto archive = opener.Open(ctx, archive_url);
  if (!archive.ok()) return archive.error();

  const zipopen::Entry* disk = nullptr;
  for (const zipopen::Entry& e : (*archive)->Entries()) {
    if (EndsWith(e.name, ".qcow2")) disk = &e;
  }
  if (!disk) return core::New("no .qcow2 file found in zip from " + strx::Quote(archive_url));
  const zipopen::Entry entry = *disk;
  auto first = (*archive)->OpenEntry(entry.index);
  if (!first.ok()) {
    return core::Wrap(first.error(), fmt::format("open {} in zip", strx::Quote(entry.name)));
  }

  logcore::Logger log = logcore::FromContext(ctx);
  // A run killed between an image's create and its data leaves the image queued, without
  // data: it is filled now rather than left beside a new one.
  auto unfilled = findUnfilled(ctx, version);
  if (!unfilled.ok()) return unfilled.error();
  std::string id;
  if (!unfilled->empty()) {
    id = *unfilled;
    log.Info("filling cached VA image that an earlier upload left without data",
             {VersionField(version), logcore::Str("image-id", id)});
  } else {
    log.Info("creating cached VA image", {VersionField(version), logcore::Str("image-name", name)});
    sdi::ImageCreateOpts create;
    create.name = name;
    create.disk_format = "qcow2";
    create.container_format = "bare";
    const std::string attempt = uuidx::UUID::NewV4().String();
    create.properties = {{kTypeProperty, "va"},
                         {kComponentProperty, component_},
                         {kVersionProperty, version.String()},
                         {kAttemptProperty, attempt}};
    auto image = glance_->Create(ctx, create);
    if (!image.ok()) {
      // The service may have made the image although its answer never arrived: it is removed
      // now rather than left queued until a clean-up finds it too old.
      deleteAttemptImages(ctx, version, attempt);
      return core::Wrap(image.error(), fmt::format("create cached image {}", strx::Quote(name)));
    }
    id = image->id;
  }
  // The image is removed with the cleanup context: a cancelled run must not leave it queued.
  auto discard = [&] {
    core::Error err = glance_->Delete(cleanupctx::Get(ctx), id);
    if (err) {
      log.Warn("failed to delete incomplete cached VA image",
               {VersionField(version), logcore::Str("image-id", id), logcore::Err(err)});
    }
  };

  // Every attempt reads the entry from its first byte; the first attempt takes the reader
  // opened above. The percentage reported last is kept across attempts.
  auto mark = std::make_shared<progressMark>();
  httpc::BodyPtr opened = *first;
  zipopen::Archive* zip = archive->get();
  sdi::ImageData data;
  data.size = static_cast<int64_t>(entry.size);
  data.open = [&]() -> core::Result<httpc::BodyPtr> {
    httpc::BodyPtr r = std::exchange(opened, nullptr);
    if (!r) {
      auto again = zip->OpenEntry(entry.index);
      if (!again.ok()) {
        return core::Wrap(again.error(), fmt::format("open {} in zip", strx::Quote(entry.name)));
      }
      r = *again;
    }
    return httpc::BodyPtr(
        std::make_shared<progressReader>(r, static_cast<int64_t>(entry.size), &broadcast, mark));
  };
  auto sent = glance_->Upload(ctx, id, data);
  if (!sent.ok() && httperr::IsConflict(sent.error())) {
    // The image is no longer queued: another upload fills it (one that found the same empty
    // image), or this one's data arrived although its answer did not. It is never deleted
    // under that upload: its end is waited for and checked like this one's own.
    log.Info("cached VA image is filled by another upload; waiting for it",
             {VersionField(version), logcore::Str("image-id", id)});
  } else {
    if (sent.ok() && *sent != data.size) {
      sent = core::New(fmt::format("{} bytes were sent, the entry has {}", *sent, data.size));
    }
    if (!sent.ok()) {
      discard();
      return core::Wrap(sent.error(), fmt::format("upload cached image {}", strx::Quote(name)));
    }
    log.Info("VA image cached via streaming upload",
             {VersionField(version), logcore::Str("image-id", id)});
  }

  // An image that the service holds with another size than the entry's is truncated or
  // damaged: it is deleted, never used.
  bool wrong_size = false;
  auto check = sdi::ImageUploadedWithSize(data.size);
  auto active = glance_->Wait(ctx, id,
                              [&](const sdi::Image* img, const core::Error& get_err) {
                                auto verdict = check(img, get_err);
                                wrong_size = verdict.first && verdict.second && img &&
                                             img->status == "active";
                                return verdict;
                              },
                              {});
  if (!active.ok()) {
    if (wrong_size) discard();
    return core::Wrap(active.error(),
                      fmt::format("wait for image {} to become active", strx::Quote(name)));
  }
  log.Info("VA image uploaded", {VersionField(version), logcore::Str("image-id", active->id)});
  return active->id;
}

core::Result<std::string> Cache::findUnfilled(const core::Context& ctx,
                                              const ImageVersion& version) {
  auto images = listVersionImages(ctx, version, "queued");
  if (!images.ok()) return images.error();
  for (const sdi::Image& img : *images) {
    if (img.status == "queued" && img.TextProperty(kVersionProperty) == version.String()) {
      return img.id;
    }
  }
  return std::string();
}

void Cache::deleteAttemptImages(const core::Context& ctx, const ImageVersion& version,
                                const std::string& attempt) {
  const core::Context cleanup = cleanupctx::Get(ctx);
  logcore::Logger log = logcore::FromContext(ctx);
  sdi::ImageListOptsWithProperties opts;
  opts.name = cacheImageName(version);
  opts.properties = {{kTypeProperty, "va"},
                     {kComponentProperty, component_},
                     {kVersionProperty, version.String()}};
  auto images = glance_->List(cleanup, opts);
  if (!images.ok()) {
    log.Warn("failed to look for the image of a failed cached VA image create",
             {VersionField(version), logcore::Err(images.error())});
    return;
  }
  for (const sdi::Image& img : *images) {
    if (img.TextProperty(kAttemptProperty) != attempt) continue;
    log.Info("deleting cached VA image whose create failed",
             {VersionField(version), logcore::Str("image-id", img.id)});
    if (core::Error err = glance_->Delete(cleanup, img.id)) {
      log.Warn("failed to delete incomplete cached VA image",
               {VersionField(version), logcore::Str("image-id", img.id), logcore::Err(err)});
    }
  }
}

core::Error Cache::Cleanup(const core::Context& ctx, const KeepFunc& keep) {
  sdi::ImageListOptsWithProperties opts;
  opts.properties = {{kTypeProperty, "va"}, {kComponentProperty, component_}};
  auto images = glance_->List(ctx, opts);
  if (!images.ok()) return core::Wrap(images.error(), "list cached VA images");

  // Every image of a version is considered, not only the last one listed: a version that is no
  // longer kept leaves nothing behind. Images that may still be uploading (queued or saving
  // and younger than an upload may last) are left alone.
  const clocking::Time now = opts_.clock->Now();
  struct Found {
    std::string id;
    bool active;
  };
  std::map<std::string, std::vector<Found>> by_version;
  for (const sdi::Image& img : *images) {
    auto v = img.TextProperty(kVersionProperty);
    if (!v || v->empty()) continue;
    if ((img.status == "queued" || img.status == "saving" || img.status == "importing") &&
        (!img.created_at || now - *img.created_at < opts_.upload_timeout)) {
      continue;
    }
    by_version[*v].push_back({img.id, img.status == "active"});
  }

  std::vector<std::string> candidates;
  {
    std::lock_guard l(state_->mu);
    for (const auto& [v, found] : by_version) {
      if (state_->uploads.count(v)) continue;
      versionEntry& e = state_->entries[v];
      if (e.pin_count > 0 || e.pending_del) continue;
      e.pending_del = true;
      candidates.push_back(v);
    }
  }
  auto unmark = [&](const std::string& v) {
    auto it = state_->entries.find(v);
    if (it != state_->entries.end()) it->second.pending_del = false;
  };

  auto kept = keep(ctx);
  if (!kept.ok()) {
    std::lock_guard l(state_->mu);
    for (const std::string& v : candidates) unmark(v);
    return core::Wrap(kept.error(), "get active build versions");
  }

  {
    // A kept version is usable again at once: only its images that are not active go below,
    // and those are never reused.
    std::lock_guard l(state_->mu);
    for (const std::string& v : candidates) {
      if (kept->count(ImageVersion(v))) unmark(v);
    }
  }

  logcore::Logger log = logcore::FromContext(ctx);
  for (const std::string& v : candidates) {
    // A kept version loses only its images that never became active (a failed or abandoned
    // upload); the others lose all.
    const bool keep_version = kept->count(ImageVersion(v)) > 0;
    bool all_deleted = true;
    for (const Found& f : by_version[v]) {
      if (keep_version && f.active) continue;
      log.Info("deleting stale cached VA image",
               {logcore::Str("build-version", v), logcore::Str("image-id", f.id)});
      if (core::Error err = glance_->Delete(ctx, f.id)) {
        log.Warn(
            "failed to delete stale cached VA image",
            {logcore::Str("build-version", v), logcore::Str("image-id", f.id), logcore::Err(err)});
        all_deleted = false;
      }
    }
    std::lock_guard l(state_->mu);
    unmark(v);
    // The entry goes with the version's images, unless an upload that started meanwhile
    // pinned a new image of it.
    auto it = state_->entries.find(v);
    if (!keep_version && all_deleted && it != state_->entries.end() && it->second.pin_count == 0) {
      state_->entries.erase(it);
    }
  }
  return {};
}

}  // namespace vaimg
