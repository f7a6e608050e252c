#pragma once
// The limits of a virtual camera's configuration and the one check of its composition.

#include <cstddef>
#include <cstdint>
#include <span>

#include "config/camera.h"
#include "error/camera_error.h"

namespace brindlecast_core::engine {

inline constexpr std::size_t kMaxCameras = 8;
inline constexpr std::uint32_t kMinWidth = 160;
inline constexpr std::uint32_t kMaxWidth = 3840;
inline constexpr std::uint32_t kMinHeight = 120;
inline constexpr std::uint32_t kMaxHeight = 2160;
inline constexpr std::uint32_t kMinFps = 1;
inline constexpr std::uint32_t kMaxFps = 60;
// Bytes of the name as given (before trimming).
inline constexpr std::size_t kMaxNameBytes = 64;

// Success, or Invalid "bad camera config {w}x{h}@{fps} '{name}'" when the id is empty, the name
// is empty after trimming Unicode white space or longer than 64 bytes as given, the size is
// outside 160..3840 x 120..2160 or odd, or the rate is outside 1..60.
error::CameraResult<> check_config(const config::VirtualCameraConfig& config);

// Success, or Invalid "non-finite layer value" when a layer's opacity or one of the eight numbers
// of its rect and crop is NaN or infinite. Nothing else is checked.
error::CameraResult<> validate_comp(std::span<const config::Layer> layers);

}  // namespace brindlecast_core::engine
