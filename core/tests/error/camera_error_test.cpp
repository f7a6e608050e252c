/*
 * Pins down what callers can observe of the error type: the kind, number, name and message of each
 * factory's result, the operating system code kept by from_errno, and the escaping in debug(). The
 * first test walks a table of ready-made errors and checks each row against literal values. The
 * last one takes CameraResult through success and failure, asserting ok() before it reads the
 * value or the error.
 */
#include "error/camera_error.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace brindlecast_core::error {
namespace {

struct KindCase {
  CameraError error;
  ErrorKind kind;
  int number;
  const char* name;
  const char* message;
};

TEST(CameraError, KindsNumbersNamesAndMessages) {
  const KindCase cases[] = {
      {CameraError::not_found("cam2"), ErrorKind::NotFound, 0, "NotFound",
       "camera not found: cam2"},
      {CameraError::already_exists("x"), ErrorKind::AlreadyExists, 1, "AlreadyExists",
       "already exists: x"},
      {CameraError::invalid("at most 8 cameras"), ErrorKind::Invalid, 2, "Invalid",
       "invalid argument: at most 8 cameras"},
      {CameraError::unsupported("control pause on s1"), ErrorKind::Unsupported, 3, "Unsupported",
       "not supported on this platform: control pause on s1"},
      {CameraError::permission("screen"), ErrorKind::Permission, 4, "Permission",
       "permission denied: screen"},
      {CameraError::backend("sync failed"), ErrorKind::Backend, 5, "Backend",
       "backend error: sync failed"},
      {CameraError::transport("queue full"), ErrorKind::Transport, 6, "Transport",
       "transport error: queue full"},
      {CameraError::io("writer failed"), ErrorKind::Io, 7, "Io", "io error: writer failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind);
    // The number is checked apart from the enumerator: reordering ErrorKind would still pass the
    // comparison above but fail here.
    EXPECT_EQ(static_cast<int>(c.error.kind()), c.number);
    EXPECT_EQ(kind_name(c.error.kind()), c.name);
    EXPECT_EQ(c.error.message(), c.message);
    // Even io("writer failed") has no system error; sharing the kind Io with from_errno does not
    // imply one.
    EXPECT_FALSE(c.error.os_error().has_value());
  }
}

TEST(CameraError, IoCarriesTheOperatingSystemError) {
  const CameraError e = CameraError::from_errno(ENOENT);
  EXPECT_EQ(e.kind(), ErrorKind::Io);
  ASSERT_TRUE(e.os_error().has_value());
  EXPECT_EQ(e.os_error()->value(), ENOENT);
  EXPECT_EQ(e.text(), std::strerror(ENOENT));
  EXPECT_EQ(e.message(), std::string("io error: ") + std::strerror(ENOENT));
}

TEST(CameraError, DebugSpellsKindAndQuotedText) {
  EXPECT_EQ(CameraError::not_found("cam2").debug(), "NotFound(\"cam2\")");
  // Quotes and backslashes each gain a backslash, and the newline becomes the two characters \n.
  EXPECT_EQ(CameraError::invalid("a \"b\"\\\n").debug(), "Invalid(\"a \\\"b\\\"\\\\\\n\")");
  EXPECT_EQ(CameraError::backend(std::string("\x01", 1)).debug(), "Backend(\"\\u0001\")");
}

TEST(CameraError, ResultCarriesValueOrError) {
  CameraResult<int> good = 5;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  CameraResult<int> bad = CameraError::not_found("x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "camera not found: x");
  CameraResult<> done;
  EXPECT_TRUE(done.ok());
  CameraResult<> failed = CameraError::permission("mic");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Permission);
}

}  // namespace
}  // namespace brindlecast_core::error
