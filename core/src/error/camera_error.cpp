/*
 * Builds errors from a kind and a carried text and spells them in two ways: prefix and text for
 * users, kind name and quoted text for diagnostics. The factories end in one constructor that
 * moves the text in; only the path from an error code also fills os_error_. Both spellings are put
 * together on each call, so text_ never contains the prefix.
 */
#include "error/camera_error.h"

#include <utility>

#include "json/write.h"

namespace brindlecast_core::error {

std::string_view kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::NotFound:
      return "NotFound";
    case ErrorKind::AlreadyExists:
      return "AlreadyExists";
    case ErrorKind::Invalid:
      return "Invalid";
    case ErrorKind::Unsupported:
      return "Unsupported";
    case ErrorKind::Permission:
      return "Permission";
    case ErrorKind::Backend:
      return "Backend";
    case ErrorKind::Transport:
      return "Transport";
    case ErrorKind::Io:
      return "Io";
  }
  // Reached only by a value outside the eight enumerators, such as a cast from 8. Without a
  // default label the compiler can warn when a new kind has no case.
  return "Unknown";
}

std::string_view message_prefix(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::NotFound:
      return "camera not found: ";
    case ErrorKind::AlreadyExists:
      return "already exists: ";
    case ErrorKind::Invalid:
      return "invalid argument: ";
    case ErrorKind::Unsupported:
      return "not supported on this platform: ";
    case ErrorKind::Permission:
      return "permission denied: ";
    case ErrorKind::Backend:
      return "backend error: ";
    case ErrorKind::Transport:
      return "transport error: ";
    case ErrorKind::Io:
      return "io error: ";
  }
  return "error: ";
}

CameraError::CameraError(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

CameraError CameraError::not_found(std::string text) {
  return {ErrorKind::NotFound, std::move(text)};
}
CameraError CameraError::already_exists(std::string text) {
  return {ErrorKind::AlreadyExists, std::move(text)};
}
CameraError CameraError::invalid(std::string text) { return {ErrorKind::Invalid, std::move(text)}; }
CameraError CameraError::unsupported(std::string text) {
  return {ErrorKind::Unsupported, std::move(text)};
}
CameraError CameraError::permission(std::string text) {
  return {ErrorKind::Permission, std::move(text)};
}
CameraError CameraError::backend(std::string text) { return {ErrorKind::Backend, std::move(text)}; }
CameraError CameraError::transport(std::string text) {
  return {ErrorKind::Transport, std::move(text)};
}
CameraError CameraError::io(std::string text) { return {ErrorKind::Io, std::move(text)}; }

CameraError CameraError::io(std::error_code code) {
  CameraError e(ErrorKind::Io, code.message());
  // Equality compares this member too, so this error differs from io(text) carrying the same
  // words.
  e.os_error_ = code;
  return e;
}

// Pass errno as saved right after the failing call, since later calls may overwrite it.
CameraError CameraError::from_errno(int errno_value) {
  return io(std::error_code(errno_value, std::system_category()));
}

std::string CameraError::message() const {
  std::string out(message_prefix(kind_));
  out += text_;
  return out;
}

std::string CameraError::debug() const {
  std::string out(kind_name(kind_));
  out += '(';
  // Quoting escapes the text, so a"b of kind Invalid becomes Invalid("a\"b").
  json::append_quoted(out, text_);
  out += ')';
  return out;
}

}  // namespace brindlecast_core::error
