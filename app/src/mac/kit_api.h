// The native kit functions the bridge calls, gathered in one table so that tests can put scripted
// functions in place of some of them. Production code uses kit_api(), the kit's own functions.
#pragma once

#include "BrindleCastKit.h"

namespace brindlecast_lib::mac {

struct KitApi {
  void (*free)(char*) = vc_free;

  int64_t (*capture_start)(const char*, int32_t, FrameCallback, StatusCallback, void*,
                           char**) = vc_capture_start;
  int32_t (*capture_control)(int64_t, const char*, int32_t) = vc_capture_control;
  void (*capture_stop)(int64_t) = vc_capture_stop;
  char* (*list_sources)() = vc_list_sources;
  char* (*mic_start)(const char*) = vc_mic_start;

  int32_t (*stt_available)() = vc_stt_available;
  int32_t (*stt_start)(const char*, SpeechCallback) = vc_stt_start;
  char* (*stt_languages)() = vc_stt_languages;
  void (*stt_stop)() = vc_stt_stop;

  int32_t (*llm_available)() = vc_llm_available;
  char* (*llm_reason)() = vc_llm_reason;
  void (*llm_prewarm)(const char*) = vc_llm_prewarm;
  char* (*llm_ask)(const char*, const char*, const char*, const char*, int32_t) = vc_llm_ask;

  int64_t (*segment_create)() = vc_segment_create;
  void (*segment_set_quality)(int64_t, int32_t) = vc_segment_set_quality;
  void (*segment_destroy)(int64_t) = vc_segment_destroy;
  int32_t (*segment_run)(int64_t, const uint8_t*, int32_t, int32_t, int64_t, uint8_t*, int64_t,
                         int32_t*, int32_t*) = vc_segment_run;

  int32_t (*ruru_sync)(const char*) = vc_ruru_sync;
  int32_t (*ruru_device_present)(const char*) = vc_ruru_device_present;
  int32_t (*ruru_start)(const char*, int32_t, int32_t, int32_t, int32_t) = vc_ruru_start;
  void (*ruru_stop)(const char*) = vc_ruru_stop;
  int32_t (*ruru_push)(const char*, uint32_t, uint32_t, int64_t, const uint8_t*,
                       uint64_t) = vc_ruru_push;

  int32_t (*camera_extension_status)() = vc_camera_extension_status;
  const char* (*camera_extension_error)() = vc_camera_extension_error;
  int32_t (*camera_extension_error_code)() = vc_camera_extension_error_code;
  void (*refresh_camera_extension)() = vc_refresh_camera_extension;
};

// The table of the kit's own functions.
const KitApi& kit_api();

}  // namespace brindlecast_lib::mac
