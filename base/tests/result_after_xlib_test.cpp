// Xlib defines Status as a macro; the base's result header must still work after it.
#define Status int
#include "base/result.h"

#include <gtest/gtest.h>

#include <type_traits>

static_assert(std::is_same_v<Status, int>, "the macro is left as it was");
#undef Status
static_assert(std::is_same_v<brindlecast_base::Status, brindlecast_base::Result<void>>);

TEST(Result, UsableAfterXlibsStatusMacro) { EXPECT_TRUE(brindlecast_base::ok()); }
