// The consent URL of a registration: the page of the cloud's portal, below the datacenter URL,
// where the operator confirms the user code of the device flow. The portal routes in the
// fragment, so the user code and the cluster name travel there as a form-encoded query:
//
//   formatConsentURL(*urlx::Parse("https://dc.example/portal"), "ABCD-EFGH", "Lab 1")
//   //
//   "https://dc.example/portal/u#/zarn-velt/consent-page?cluster-name=Lab+1&fullscreen=1&user-code=ABCD-EFGH"
#pragma once

#include <string>

#include "pkg/urlx/url.h"

namespace controller {

// The datacenter URL with "/u" joined to its path (cleaned: "" and "/" give "/u"), its own
// query kept, and the fragment "/zarn-velt/consent-page?<query>" escaped as a URL fragment
// (a "%" of the query becomes "%25").
std::string formatConsentURL(urlx::URL datacenter, const std::string& user_code,
                             const std::string& cluster_name);

}  // namespace controller
