// The core's result type is the shared base's: core code names it brindlecast_core::Result.
#pragma once

#include "base/result.h"

namespace brindlecast_core {

using brindlecast_base::Err;
using brindlecast_base::ok;
using brindlecast_base::Result;
using brindlecast_base::Status;

}  // namespace brindlecast_core
