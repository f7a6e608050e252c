/*
 * Adds a camera's output state to a JSON object the caller has opened, in fixed key order.
 */
#include "backend/backend.h"

namespace brindlecast_core::backend {

void json_write(json::ObjectWriter& w, const BackendStatus& status) {
  w.add("state", status.state)
      .add("detail", status.detail)
      .add("frames_pushed", status.frames_pushed)
      .add("frames_dropped", status.frames_dropped);
}

}  // namespace brindlecast_core::backend
