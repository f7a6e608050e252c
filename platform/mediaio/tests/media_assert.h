#pragma once
// Assertions on media-service results: EXPECT_TRUE(Ok(r)) names the error when there is one, and
// a failed EXPECT_EQ(r, MediaError::x) prints what r held.

#include <gtest/gtest.h>

#include <ostream>

#include "mediaio/types.h"

namespace brindlecast_platform::mediaio {

template <class T>
::testing::AssertionResult Ok(const MediaResult<T>& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << media_error_text(r.error());
}

template <class T>
void PrintTo(const MediaResult<T>& r, std::ostream* os) {
  *os << (r ? "success" : media_error_text(r.error()));
}

inline void PrintTo(MediaError e, std::ostream* os) { *os << media_error_text(e); }

}  // namespace brindlecast_platform::mediaio
