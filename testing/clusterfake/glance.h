// Glance: the cluster's image service (Image API v2) on a Keystone fake's server: images
// with their custom properties and their data, answered as the API reference writes them.
// The service is in the catalog as type "image" with its endpoints at "/image"; the API is
// below "/image/v2".
//
//   clusterfake::Glance glance(keystone);
//   glance.SetSavingReads(2);                  // uploaded images read "saving" twice
//   glance.FailNextUpload(500, 1000);          // the store breaks after 1000 bytes
//   ... run the client ...
//   EXPECT_EQ(glance.Uploads().back().bytes, source.size());
//
// Images go through "queued" (created), "saving" (data being stored), "active" (data
// stored, with its size, MD5 "checksum" and SHA-512 "os_hash_value") or "killed". An upload is
// accepted only for a queued image (409 otherwise) with Content-Type "application/octet-stream"
// (415 otherwise); every byte of its body is counted. A failed store answers its status and puts
// the image back to "queued" without data (or to "killed"). Lists: pages of at most the page size
// (or the query's smaller "limit"), from after the "marker", with a "next" path when the page is
// full; "name", "status", "visibility" and any other key (a property) filter by exact value; images
// with os_hidden true are listed only with the filter os_hidden=true (and then only they). Create:
// 400 for a property whose value is not text or a container format, disk format or visibility the
// service does not know, 403 for a key that only the service sets; the answer names the image in
// Location. Errors are the service framework's JSON: {"code": "404 Not Found", "title": "Not
// Found", "message": ...}.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/clusterfake/keystone.h"

namespace clusterfake {

struct Inventory;
class UploadFront;

class Glance {
 public:
  // One upload request as the service received it.
  struct Upload {
    std::string image_id;
    size_t bytes = 0;  // the body's length
    int status = 0;    // the answer; 0: the client broke off the body
    bool chunked = false;
    std::string checksum;       // MD5 of the body (hex), as the image records it
    std::string os_hash_value;  // SHA-512 of the body (hex)
  };

  explicit Glance(Keystone& keystone);

  // From now on uploads are taken as a stream: the data is hashed while it arrives and not
  // kept (Data() stays empty), so an upload of any size costs no memory. The catalog then
  // names a front port for the image service that relays every other request here. Without
  // `hash` the data is only counted (benchmarks, where hashing would be the slowest part);
  // the image's checksum and os_hash_value are then empty.
  void StreamUploads(bool hash = true);

  // The image API's base as the catalog names it ("http://127.0.0.1:<port>/image").
  std::string Url() const;

  void SetPageSize(size_t n);
  // After each successful upload the image reads "saving" this many times before "active".
  void SetSavingReads(size_t n);
  // The next reads of an image show these statuses, one each, before its own.
  void ScriptReads(const std::string& id, std::vector<std::string> statuses);
  // From now on every image reads its own status: the scripted and "saving" reads not yet
  // shown are dropped, and uploads add none (SetSavingReads(0)).
  void EndScriptedReads();
  // The next upload stores `after_bytes` of its body, then fails with `status`; the image is
  // put back to "queued" (or "killed" when `kill`) and the stored bytes dropped.
  void FailNextUpload(int status, size_t after_bytes, bool kill = false);

  // Stores an image as the service would create it; returns its id.
  std::string Add(nlohmann::json image);
  // The image as the service answers it; none when there is no such id.
  std::optional<nlohmann::json> Get(const std::string& id) const;
  // The stored data of an image (empty before an upload).
  std::string Data(const std::string& id) const;
  size_t Count() const;
  // Adds every resource this fake holds to `inv` (see inventory.h).
  void Snapshot(Inventory& inv) const;
  std::vector<Upload> Uploads() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  Keystone* keystone_;
  std::shared_ptr<UploadFront> front_;
};

}  // namespace clusterfake
