#include "pkg/kpx/kpx_client/session.h"

namespace kpx_client {

void SetPanelHeaders(httpc::Header& h) {
  h.Set("X-Requested-With", "XMLHttpRequest");
  h.Set("X-Session-Id", "0");
}

}  // namespace kpx_client
