#pragma once
// The error type of the configuration records, the engine, the virtual-camera backend and the
// capture interfaces: one of eight kinds, each with a fixed message prefix.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "util/result.h"

namespace brindlecast_core::error {

// The kinds in their fixed numbering 0 to 7.
enum class ErrorKind : std::uint8_t {
  NotFound = 0,
  AlreadyExists = 1,
  Invalid = 2,
  Unsupported = 3,
  Permission = 4,
  Backend = 5,
  Transport = 6,
  Io = 7,
};

// "NotFound", "AlreadyExists", ... (the name used in diagnostic output).
std::string_view kind_name(ErrorKind kind) noexcept;
// The fixed text that precedes the carried text in the message ("camera not found: ").
std::string_view message_prefix(ErrorKind kind) noexcept;

class CameraError {
 public:
  // An Invalid error with an empty text; exists only so the type can be default-constructed
  // (Result<void, CameraError> keeps an error member).
  CameraError() = default;
  // Kinds 0 to 6 carry a text. Io may carry a text too (e.g. a writer's message); an Io error that
  // comes from the operating system is built with io(std::error_code) instead.
  CameraError(ErrorKind kind, std::string text);

  static CameraError not_found(std::string text);
  static CameraError already_exists(std::string text);
  static CameraError invalid(std::string text);
  static CameraError unsupported(std::string text);
  static CameraError permission(std::string text);
  static CameraError backend(std::string text);
  static CameraError transport(std::string text);
  static CameraError io(std::string text);
  // An operating-system input/output error; its text is the system's description of the code.
  static CameraError io(std::error_code code);
  // Io from an errno value.
  static CameraError from_errno(int errno_value);

  ErrorKind kind() const noexcept { return kind_; }
  // The carried text: for an OS error, the system's description of it.
  const std::string& text() const noexcept { return text_; }
  // The OS error code of an Io error built from one; none otherwise.
  std::optional<std::error_code> os_error() const noexcept { return os_error_; }

  // The user-facing text: prefix followed by the carried text, e.g. "camera not found: cam2".
  std::string message() const;
  // Diagnostic spelling: kind name followed by the text in JSON string quoting, e.g.
  // NotFound("cam2").
  std::string debug() const;

  friend bool operator==(const CameraError&, const CameraError&) = default;

 private:
  ErrorKind kind_ = ErrorKind::Invalid;
  std::string text_;
  std::optional<std::error_code> os_error_;
};

// A value or a CameraError; CameraResult<> is success or a CameraError.
template <class T = void>
using CameraResult = brindlecast_core::Result<T, CameraError>;

}  // namespace brindlecast_core::error
