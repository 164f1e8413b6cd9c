/*
 * Fakes the image service behind the Keystone fake: the constructor registers create, show,
 * delete, upload and list routes that share one State through a shared pointer and lock its mutex.
 * A created image starts queued; an upload turns it active with size and digests, or killed or
 * queued again when a failure is scripted. Uploads arrive either buffered through a route or read
 * piece by piece once StreamUploads has put an UploadFront before the service. Tests steer reads
 * with scripted statuses, read stored data and the upload log, and copy the images into an
 * Inventory.
 */
#include "testing/clusterfake/glance.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <vector>

#include "pkg/strx/strx.h"
#include "pkg/urlx/query.h"
#include "testing/clusterfake/collections.h"
#include "testing/clusterfake/inventory.h"
#include "testing/clusterfake/paging.h"
#include "testing/clusterfake/upload_front.h"
#include "testing/digest.h"

namespace clusterfake {

namespace {

using nlohmann::json;

// An error as the service's web framework writes it for a JSON client: the status line as
// "code", its reason as "title", and the explanation in the framework's body template.
server::Response Error(int status, const std::string& message) {
  // A status outside this map gets the title "Error", so 401 would give the code "401 Error".
  static const std::map<int, std::string> kReasons = {{400, "Bad Request"},
                                                      {403, "Forbidden"},
                                                      {404, "Not Found"},
                                                      {409, "Conflict"},
                                                      {413, "Request Entity Too Large"},
                                                      {415, "Unsupported Media Type"},
                                                      {500, "Internal Server Error"},
                                                      {503, "Service Unavailable"}};
  auto reason = kReasons.find(status);
  const std::string title = reason == kReasons.end() ? "Error" : reason->second;
  return Keystone::Json(status, {{"code", std::to_string(status) + " " + title},
                                 {"title", title},
                                 {"message", message + "<br /><br />\n\n\n"}});
}

// The digest of `data` as lower-case hexadecimal text.
std::string HexDigest(const EVP_MD* md, const std::string& data) {
  // EVP_MAX_MD_SIZE holds any digest; n is set to the real length, 16 bytes for MD5 and 64 for
  // SHA-512, so the text is 32 or 128 characters.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) {
    throw std::runtime_error("digest failed");
  }
  std::string hex;
  for (unsigned int k = 0; k < n; ++k) hex += fmt::format("{:02x}", out[k]);
  return hex;
}

// The values the service takes for the members with a fixed choice.
const std::map<std::string, std::vector<std::string>>& Choices() {
  // Used by the create route: a member listed here must be null or one of its texts.
  static const std::map<std::string, std::vector<std::string>> choices = {
      {"container_format", {"ami", "ari", "aki", "bare", "ovf", "ova", "docker", "compressed"}},
      {"disk_format",
       {"ami", "ari", "aki", "vhd", "vhdx", "vmdk", "raw", "qcow2", "vdi", "iso", "ploop"}},
      {"visibility", {"public", "private", "shared", "community"}}};
  return choices;
}

// Keys of the image object that only the service sets.
const std::set<std::string>& ReadOnly() {
  // A create that names any of these, including owner, is refused with 403.
  static const std::set<std::string> keys = {
      "status", "size",   "checksum",     "virtual_size",  "created_at", "updated_at", "self",
      "file",   "schema", "os_hash_algo", "os_hash_value", "owner",      "stores"};
  return keys;
}

// Keys of the image object that are no custom properties.
const std::set<std::string>& Core() {
  // A create member outside this set is a custom property and must be a string.
  static const std::set<std::string> keys = {
      "id",           "name",          "status",    "visibility",   "protected",
      "os_hidden",    "checksum",      "size",      "virtual_size", "container_format",
      "disk_format",  "min_disk",      "min_ram",   "owner",        "tags",
      "created_at",   "updated_at",    "self",      "file",         "schema",
      "os_hash_algo", "os_hash_value", "locations", "direct_url",   "stores"};
  return keys;
}

// The keys of a raw query, decoded, in their order.
std::vector<std::string> QueryKeys(const std::string& raw) {
  std::vector<std::string> keys;
  size_t start = 0;
  // Splits on '&' and keeps what precedes the first '=' of each pair; empty or undecodable keys
  // are skipped and repeated keys stay repeated, so "a=1&&b" gives a and b.
  while (start < raw.size()) {
    size_t amp = raw.find('&', start);
    if (amp == std::string::npos) amp = raw.size();
    std::string pair = raw.substr(start, amp - start);
    auto key = urlx::QueryUnescape(pair.substr(0, pair.find('=')));
    if (key.ok() && !key->empty()) keys.push_back(*key);
    start = amp + 1;
  }
  return keys;
}

}  // namespace

// Everything the routes and the test methods share; each access holds mu, and the route lambdas
// keep it alive through their own shared pointer.
struct Glance::State {
  std::mutex mu;
  // The most images a list page holds; a smaller limit in the request wins.
  size_t page_size = 25;
  // How many extra reads of an image show "saving" after each finished upload.
  size_t saving_reads = 0;
  uint64_t next_id = 0;
  Collections store;  // "images", in creation order
  // Stored bytes by image id, written only by the buffered upload route and only when no failure
  // is scripted.
  std::map<std::string, std::string> data;
  std::map<std::string, std::deque<std::string>> scripted;  // statuses the next reads show
  // A failure the next finished upload takes instead of succeeding: its status, the byte count its
  // message names (capped at the upload's size), and whether the image ends killed rather than
  // queued.
  struct Failure {
    int status;
    size_t after;
    bool kill;
  };
  std::optional<Failure> fail_next;
  std::vector<Upload> uploads;

  json* Find(const std::string& id) { return store.Find("images", id); }

  // A fixed time, so answers compare alike between runs.
  std::string Now() const { return "2026-01-02T03:04:05Z"; }

  // Fills every member the caller left out with the service's defaults, but always overwrites
  // self, file and schema.
  json AddLocked(json i) {
    auto set = [&](const char* key, json value) {
      if (!i.contains(key)) i[key] = std::move(value);
    };
    if (!i.contains("id")) {
      // Ids count from 1: the first added image gets "00000001-1111-4000-8000-000000000001".
      const uint64_t n = ++next_id;
      i["id"] = fmt::format("{:08x}-1111-4000-8000-{:012x}", n, n);
    }
    const std::string id = i["id"].get<std::string>();
    set("name", nullptr);
    set("status", "queued");
    set("visibility", "shared");
    set("protected", false);
    set("os_hidden", false);
    set("checksum", nullptr);
    set("os_hash_algo", nullptr);
    set("os_hash_value", nullptr);
    set("size", nullptr);
    set("virtual_size", nullptr);
    set("container_format", nullptr);
    set("disk_format", nullptr);
    set("min_disk", 0);
    set("min_ram", 0);
    set("owner", "p-admin");
    set("tags", json::array());
    set("created_at", Now());
    set("updated_at", Now());
    i["self"] = "/v2/images/" + id;
    i["file"] = "/v2/images/" + id + "/file";
    i["schema"] = "/v2/schemas/image";
    store.Add("images", i);
    return i;
  }

  // An upload of `bytes` bytes has arrived whole: a scripted failure, or the image active
  // with the data's size and digests. Answers as the service does.
  server::Response FinishLocked(json& i, Upload& up, const std::string& md5,
                                const std::string& sha512) {
    const std::string id = up.image_id;
    // A scripted failure is used up by the first upload to finish, whether it came through the
    // route or the stream.
    if (fail_next) {
      Failure f = *fail_next;
      fail_next.reset();
      // What was stored before the failure is dropped with it.
      i["status"] = f.kill ? "killed" : "queued";
      return Error(f.status,
                   fmt::format("Error in store after {} bytes", std::min(f.after, up.bytes)));
    }
    i["status"] = "active";
    i["size"] = up.bytes;
    // The stores that hold the data (the cluster's one default store).
    i["stores"] = "file";
    // The service records the data's MD5 checksum and its multihash.
    i["checksum"] = md5;
    i["os_hash_algo"] = "sha512";
    i["os_hash_value"] = sha512;
    i["updated_at"] = Now();
    up.checksum = md5;
    up.os_hash_value = sha512;
    // Queues one "saving" per saving read, behind any statuses already scripted for the image.
    for (size_t k = 0; k < saving_reads; ++k) scripted[id].push_back("saving");
    server::Response r;
    r.status = 204;
    return r;
  }

  // The refusal of an upload that cannot start; none when it can.
  std::optional<server::Response> RefuseUploadLocked(json* i, const std::string& id,
                                                     const std::string& content_type) {
    // Checked in this order: a missing image gives 404 before a wrong content type gives 415, and
    // only a queued image may take data, so a second upload to an active image gives 409.
    if (!i) return Error(404, "No image found with ID " + id);
    if (content_type != "application/octet-stream") {
      return Error(415, "Unsupported Content-Type");
    }
    if ((*i)["status"] != "queued") {
      return Error(409, fmt::format("Image status transition from {} to saving is not allowed",
                                    (*i)["status"].get<std::string>()));
    }
    return std::nullopt;
  }

  // The image as a list shows it: the next scripted status, if any.
  json View(const json& i) const {
    // Only the front of the queue is shown and a list never pops it; a scripted status other than
    // active hides the size.
    auto it = scripted.find(i["id"].get<std::string>());
    if (it == scripted.end() || it->second.empty()) return i;
    json shown = i;
    shown["status"] = it->second.front();
    if (shown["status"] != "active") shown["size"] = nullptr;
    return shown;
  }

  // The image as a read shows it; a read uses up the scripted status it shows.
  json Show(const json& i) {
    json shown = View(i);
    auto it = scripted.find(i["id"].get<std::string>());
    // Popping after viewing means that with two scripted statuses the first two reads show them
    // and the third shows the stored status.
    if (it != scripted.end() && !it->second.empty()) it->second.pop_front();
    return shown;
  }
};

// Registers the service in the catalog under /image before routing; every route captures the
// shared state, not this object.
Glance::Glance(Keystone& keystone) : state_(std::make_shared<State>()), keystone_(&keystone) {
  keystone.AddService("image", "glance", "/image");
  auto st = state_;
  const std::string base = "/image/v2/images";

  keystone.Route("POST", base, [st](server::Request& req) {
    // Parsed without exceptions: bad JSON becomes a discarded value, which is no object and gets
    // 400.
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return Error(400, "The request body is not an object");
    // Members are checked in key order, as nlohmann::json keeps them, so the first bad key in that
    // order decides the error.
    for (const auto& [k, v] : body.items()) {
      if (ReadOnly().count(k)) {
        return Error(403, fmt::format("Attribute '{}' is read-only.", k));
      }
      if (!Core().count(k) && !v.is_string()) {
        return Error(400, fmt::format("Property '{}' must be a string.", k));
      }
      auto choice = Choices().find(k);
      if (choice != Choices().end() && !v.is_null() &&
          (!v.is_string() || std::find(choice->second.begin(), choice->second.end(),
                                       v.get<std::string>()) == choice->second.end())) {
        return Error(400,
                     fmt::format("Provided object does not match schema 'image': {} is not one "
                                 "of the values of '{}'",
                                 v.dump(), k));
      }
    }
    std::lock_guard l(st->mu);
    // A caller-given id is checked for duplicates under the lock; without one, AddLocked makes a
    // fresh id.
    if (body.contains("id") && st->Find(body["id"].get<std::string>())) {
      return Error(409,
                   "Image with identifier " + body["id"].get<std::string>() + " already exists!");
    }
    json image = st->AddLocked(std::move(body));
    server::Response r = Keystone::Json(201, image);
    r.headers.Set("Location", "http://" + req.headers.Get("Host") + "/image" +
                                  image["self"].get<std::string>());
    r.headers.Set("OpenStack-image-import-methods", "glance-direct,web-download");
    return r;
  });

  keystone.Route("GET", base + "/{id}", [st](server::Request& req) {
    std::lock_guard l(st->mu);
    json* i = st->Find(req.Param("id"));
    if (!i) return Error(404, "No image found with ID " + req.Param("id"));
    return Keystone::Json(200, st->Show(*i));
  });

  keystone.Route("DELETE", base + "/{id}", [st](server::Request& req) {
    std::lock_guard l(st->mu);
    const std::string id = req.Param("id");
    json* i = st->Find(id);
    if (!i) return Error(404, "Failed to find image " + id + " to delete");
    if ((*i)["protected"] == true) {
      return Error(403, "Image " + id + " is protected and cannot be deleted.");
    }
    st->store.Erase("images", id);
    st->data.erase(id);
    st->scripted.erase(id);
    server::Response r;
    r.status = 204;
    return r;
  });

  keystone.Route("PUT", base + "/{id}/file", [st](server::Request& req) {
    std::lock_guard l(st->mu);
    const std::string id = req.Param("id");
    // The buffered route has the whole body at hand, so bytes is the body's size from the start;
    // chunked only records how it arrived.
    Upload up{id, req.body.size(),
              0,  strx::EqualFold(req.headers.Get("Transfer-Encoding"), "chunked"),
              "", ""};
    // Every exit, refused or not, logs the upload with the status it answered.
    auto answer = [&](server::Response r) {
      up.status = r.status;
      st->uploads.push_back(up);
      return r;
    };
    json* i = st->Find(id);
    if (auto refused = st->RefuseUploadLocked(i, id, req.headers.Get("Content-Type"))) {
      return answer(*refused);
    }
    // With a failure scripted the body is not stored.
    if (!st->fail_next) st->data[id] = req.body;
    server::Response r =
        st->FinishLocked(*i, up, HexDigest(EVP_md5(), req.body), HexDigest(EVP_sha512(), req.body));
    return answer(r);
  });

  keystone.Route("GET", base, [st](server::Request& req) {
    std::lock_guard l(st->mu);
    urlx::Values q = urlx::ParseQueryKeepValid(req.query);
    // Hidden images are listed only when asked for with os_hidden=true, as the service does.
    const std::string hidden = strx::ToLower(q.Has("os_hidden") ? q.Get("os_hidden") : "false");
    if (hidden != "true" && hidden != "false") {
      return Error(400, "Invalid value '" + q.Get("os_hidden") + "' for 'os_hidden' filter.");
    }
    std::vector<json> matching;
    for (const json& i : st->store.Of("images")) {
      json shown = st->View(i);
      // Hidden and visible images never share a list: an image's os_hidden must equal the filter,
      // with an absent member counting as false.
      bool ok = shown.value("os_hidden", false) == (hidden == "true");
      // Filters match the shown view, so a scripted status counts; a filter on a member that is
      // missing or not a text drops the image.
      for (const std::string& key : QueryKeys(req.query)) {
        if (key == "limit" || key == "marker" || key == "sort_key" || key == "sort_dir" ||
            key == "os_hidden") {
          continue;
        }
        // "name", "status", "visibility" and every property: an exact match of the value.
        auto it = shown.find(key);
        if (it == shown.end() || !it->is_string() || it->get<std::string>() != q.Get(key)) {
          ok = false;
        }
      }
      if (ok) matching.push_back(std::move(shown));
    }
    // Checked before the limit is read, so an unknown marker gives 400 whatever the limit.
    if (!PageAfter(matching, MarkerOf(q), 0)) {
      return Error(400, "marker not found: " + q.Get("marker"));
    }
    size_t size = st->page_size;
    // The smaller of page_size and limit wins: with page_size 25, limit=100 gives pages of 25.
    if (q.Has("limit")) size = std::min<size_t>(size, std::stoul(q.Get("limit")));
    MarkerPage window = *PageAfter(matching, MarkerOf(q), size);
    // A page of no items ("limit=0") is empty, not the whole list.
    if (size == 0) window = MarkerPage{window.from, window.from, false};
    json page = json::array();
    for (size_t k = window.from; k < window.to; ++k) page.push_back(matching[k]);
    json body = {{"images", page}, {"first", "/v2/images"}, {"schema", "/v2/schemas/images"}};
    // The next link carries every query member, with the marker set to the page's last id.
    if (window.full) {
      urlx::Values next = q;
      next.Set("marker", page.back()["id"].get<std::string>());
      body["next"] = "/v2/images?" + next.Encode();
    }
    return Keystone::Json(200, body);
  });
}

// Does nothing on a second call. Otherwise it starts an UploadFront on the port of Keystone's
// internal base and points the catalog's image service at it, so uploads stream; hash chooses
// whether digests are computed.
void Glance::StreamUploads(bool hash) {
  if (front_) return;
  auto st = state_;
  Keystone* keystone = keystone_;
  const std::string base = keystone->InternalBase();
  const int port = std::stoi(base.substr(base.rfind(':') + 1));
  const std::string prefix = "/image/v2/images/";
  auto picks = [prefix](const std::string& method, const std::string& path) {
    // Takes only PUT requests below the images prefix that end in "/file" with at least one
    // character of id between them.
    return method == "PUT" && path.rfind(prefix, 0) == 0 && path.size() > prefix.size() + 5 &&
           path.compare(path.size() - 5, 5, "/file") == 0;
  };
  auto handle = [st, keystone, prefix, hash](
                    const StreamedRequest& req,
                    StreamedBody& body) -> std::optional<server::Response> {
    if (!keystone->TokenValid(req.Header("X-Auth-Token"))) {
      // As every route refuses a request without a valid token.
      server::Response r =
          Keystone::Json(401, {{"error",
                                {{"code", 401},
                                 {"message", "The request you have made requires authentication."},
                                 {"title", "Unauthorized"}}}});
      r.body += "\n";
      return r;
    }
    // Strips the prefix and the five characters of "/file".
    const std::string id = req.path.substr(prefix.size(), req.path.size() - prefix.size() - 5);
    Upload up{id, 0, 0, req.chunked, "", ""};
    {
      std::lock_guard l(st->mu);
      if (auto refused = st->RefuseUploadLocked(st->Find(id), id, req.Header("Content-Type"))) {
        up.status = refused->status;
        st->uploads.push_back(up);
        return refused;
      }
      (*st->Find(id))["status"] = "saving";
    }
    tmtest::Digest md5("MD5");
    tmtest::Digest sha("SHA512");
    // Reads in pieces of at most 1 MiB; a zero read ends the body, an error breaks it off.
    std::vector<char> buf(1 << 20);
    core::Error broken;
    for (;;) {
      auto n = body.Read(buf.data(), buf.size());
      if (!n.ok()) {
        broken = n.error();
        break;
      }
      if (*n == 0) break;
      if (hash) {
        md5.Update(buf.data(), *n);
        sha.Update(buf.data(), *n);
      }
      up.bytes += *n;
    }
    // Unhashed uploads record no digests.
    const std::string md5_hex = hash ? md5.Hex() : "";
    const std::string sha_hex = hash ? sha.Hex() : "";
    std::lock_guard l(st->mu);
    json* i = st->Find(id);
    // A broken body, or an image deleted while streaming, gets no answer; the upload is still
    // logged, with no status set from an answer.
    if (broken || !i) {
      // A body broken off stores nothing: the image is ready for another upload.
      if (i) (*i)["status"] = "queued";
      st->uploads.push_back(up);
      return std::nullopt;
    }
    server::Response r = st->FinishLocked(*i, up, md5_hex, sha_hex);
    up.status = r.status;
    st->uploads.push_back(up);
    return r;
  };
  front_ = std::make_shared<UploadFront>(port, picks, handle);
  keystone->SetServiceBase("image", front_->Url());
}

std::string Glance::Url() const {
  // After StreamUploads the fake's address is the front's.
  return (front_ ? front_->Url() : keystone_->InternalBase()) + "/image";
}

void Glance::SetPageSize(size_t n) {
  std::lock_guard l(state_->mu);
  state_->page_size = n;
}

void Glance::SetSavingReads(size_t n) {
  std::lock_guard l(state_->mu);
  state_->saving_reads = n;
}

void Glance::ScriptReads(const std::string& id, std::vector<std::string> statuses) {
  std::lock_guard l(state_->mu);
  auto& q = state_->scripted[id];
  for (auto& s : statuses) q.push_back(std::move(s));
}

// Clears both the saving-read count and every queued status, so reads show stored statuses from
// now on.
void Glance::EndScriptedReads() {
  std::lock_guard l(state_->mu);
  state_->saving_reads = 0;
  state_->scripted.clear();
}

// Takes effect on the next upload that reaches its end, not on refused ones.
void Glance::FailNextUpload(int status, size_t after_bytes, bool kill) {
  std::lock_guard l(state_->mu);
  state_->fail_next = State::Failure{status, after_bytes, kill};
}

std::string Glance::Add(json image) {
  std::lock_guard l(state_->mu);
  return state_->AddLocked(std::move(image))["id"].get<std::string>();
}

// Returns the stored image, untouched by scripted statuses.
std::optional<json> Glance::Get(const std::string& id) const {
  std::lock_guard l(state_->mu);
  json* i = state_->Find(id);
  if (!i) return std::nullopt;
  return *i;
}

// Empty when nothing was stored, which includes every streamed upload.
std::string Glance::Data(const std::string& id) const {
  std::lock_guard l(state_->mu);
  auto it = state_->data.find(id);
  return it == state_->data.end() ? std::string() : it->second;
}

size_t Glance::Count() const {
  std::lock_guard l(state_->mu);
  return state_->store.Count("images");
}

std::vector<Glance::Upload> Glance::Uploads() const {
  std::lock_guard l(state_->mu);
  return state_->uploads;
}

void Glance::Snapshot(Inventory& inv) const {
  std::lock_guard lock(state_->mu);
  state_->store.PutInto(inv, "glance/");
}

}  // namespace clusterfake
