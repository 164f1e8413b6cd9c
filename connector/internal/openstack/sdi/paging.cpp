/*
 * Gathers the items of every page of a list answer into one JSON array. ListAll sends the call,
 * appends the page's items and asks NextLink for the next page's address in the style that the
 * Paging names. The loop ends on an empty link, an absent or empty item list, or a null (204)
 * answer. It fails on any page error, a truncated identity list, or a link that names the current
 * or previous page again.
 */
#include "connector/internal/openstack/sdi/paging.h"

#include <nlohmann/json.hpp>

#include "pkg/strx/strx.h"
#include "pkg/urlx/url.h"

namespace sdi {

const core::Error kListTruncated =
    core::New("the identity service truncated the list at its list_limit");

namespace {

// Only a JSON true marks a page as cut; a missing key or a non-boolean value counts as not
// truncated.
bool Truncated(const nlohmann::json& page) {
  auto t = page.find("truncated");
  return t != page.end() && t->is_boolean() && t->get<bool>();
}

// A null or non-string link reads as empty, which ListAll treats as the last page.
std::string LinkText(const nlohmann::json& j) { return j.is_string() ? j.get<std::string>() : ""; }

// The next page's address named by an answer; empty when there is none.
core::Result<std::string> NextLink(const ServiceClient& client, const nlohmann::json& page,
                                   const Paging& p) {
  switch (p.style) {
    case PageStyle::kLinksNext: {
      auto links = page.find("links");
      if (links == page.end() || !links->is_object()) return std::string();
      auto next = links->find("next");
      return next == links->end() ? std::string() : LinkText(*next);
    }
    case PageStyle::kCollectionLinks: {
      // For example, items_key "networks" with an empty links_key looks up "networks_links"; only
      // the first entry whose rel is "next" is used.
      auto links = page.find(p.links_key.empty() ? p.items_key + "_links" : p.links_key);
      if (links == page.end() || !links->is_array()) return std::string();
      for (const auto& l : *links) {
        if (l.is_object() && l.value("rel", nlohmann::json()) == "next") {
          return LinkText(l.value("href", nlohmann::json()));
        }
      }
      return std::string();
    }
    case PageStyle::kNextKey: {
      auto next = page.find("next");
      if (next == page.end()) return std::string();
      std::string ref = LinkText(*next);
      if (ref.empty()) return ref;
      // The image service names the next page by its path from the versioned root
      // ("/v2/images?..."); the resource base already ends with that version.
      auto base = urlx::Parse(client.resource_base());
      if (!base.ok()) return base.error();
      std::string path = base->path;
      if (path.size() > 1 && path.back() == '/') path.pop_back();
      size_t slash = path.rfind('/');
      std::string version = slash == std::string::npos ? path : path.substr(slash);
      // Example: with a resource base ending in "/image/v2/", the path is trimmed to "/image/v2"
      // and version is "/v2"; the ref "/v2/images?marker=i1" starts with "/v2/", so the result is
      // the base followed by "images?marker=i1".
      if (!version.empty() && ref.rfind(version + "/", 0) == 0) {
        return client.resource_base() + ref.substr(version.size() + 1);
      }
      auto r = urlx::Parse(ref);
      if (!r.ok()) {
        return core::New("failed to parse next-page link: " +
                         client.MaskPeerText(r.error().text()));
      }
      // A link that does not start with the version is resolved against the resource base as a
      // relative or absolute reference.
      return base->ResolveReference(*r).String();
    }
  }
  return std::string();
}

}  // namespace

core::Result<nlohmann::json> ListAll(const ServiceClient& client, Call call, const Paging& paging) {
  // The same call object is reused for every page, so these default statuses hold for later pages
  // too.
  if (call.ok.empty()) call.ok = {200, 204, 300};
  nlohmann::json all = nlohmann::json::array();
  std::string previous;
  for (;;) {
    auto page = client.DoJSON(call);
    if (!page.ok()) return page.error();
    if (!page->is_object()) {
      if (page->is_null()) return all;  // 204: no content
      return core::New("list answer is not a JSON object");
    }
    if (paging.style == PageStyle::kLinksNext && Truncated(*page)) {
      return core::Wrap(kListTruncated, "failed to list " + paging.items_key);
    }
    auto items = page->find(paging.items_key);
    if (items == page->end() || items->is_null()) return all;
    if (!items->is_array())
      return core::New("list answer's " + strx::Quote(paging.items_key) + " is not a list");
    if (items->empty()) return all;
    for (auto& it : *items) all.push_back(std::move(it));
    auto next = NextLink(client, *page, paging);
    if (!next.ok()) return next.error();
    if (next->empty()) return all;
    // Comparing with both the current and the previous URL catches a link back to the same page
    // and a two-page cycle.
    if (*next == previous || *next == call.url) {
      return core::New("list answer names the same page as next: " +
                       strx::Quote(client.ShownPeerURL(*next)));
    }
    // Only the URL changes between pages; the method and the accepted statuses of the first call
    // carry over.
    previous = call.url;
    call.url = std::move(*next);
  }
}

}  // namespace sdi
