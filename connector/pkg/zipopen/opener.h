// Opener: opens a zip archive for random access, from a local file ("file" URLs) or over
// HTTP(S) range requests, so that an entry can be read without the whole archive being
// fetched or stored.
//
//   zipopen::Opener opener = zipopen::NewOpener({zipopen::WithHTTPClient(client)});
//   auto archive = opener.Open(ctx, "https://dl.example/24.10/KPXAppliance.zip");
//   for (const zipopen::Entry& e : (*archive)->Entries()) ...
//   auto reader = (*archive)->OpenEntry(index);   // decompressed bytes, read in order
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "connector/pkg/zipopen/archive.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/http/httpc/client.h"

namespace zipopen {

struct options {
  httpc::Client http_client;
};

using Option = std::function<void(options&)>;

Option WithHTTPClient(httpc::Client client);

class Opener {
 public:
  explicit Opener(options opts) : opts_(std::move(opts)) {}

  // The archive at `url`: scheme "file" (the local file at the URL's path), "http" or
  // "https" (range requests with the opener's client, each made with `ctx`, through a 1 MiB
  // read buffer); any other scheme fails with "unsupported scheme %q". A server that answers a
  // range request with the whole file (200) is refused. The archive closes what it holds
  // when it is destroyed.
  core::Result<ArchivePtr> Open(const core::Context& ctx, const std::string& url) const;

 private:
  options opts_;
};

Opener NewOpener(std::vector<Option> opts = {});

}  // namespace zipopen
