/* BrindleCastKit: the native media kit's flat C interface.
 *
 * Conventions that hold for every function below:
 * - Text in: NUL-terminated UTF-8, borrowed for the duration of the call only; the kit copies what
 *   it keeps. A null text argument is treated as an empty text.
 * - Structured data in and out is JSON text.
 * - Text out: every `char *` result is a heap copy made with the C allocator; the caller owns it
 *   and releases it with vc_free. None is null except the result of vc_mic_start, where null
 *   means success. The one exception to the ownership rule is vc_camera_extension_error, which
 *   returns a kit-owned, always NUL-terminated buffer of at most 512 bytes that is never freed.
 *   A failed copy ends the process.
 * - Capture and segmenter identifiers are 64-bit values from 1 up; 0 is never valid.
 * - Pixels are 32-bit BGRA with an explicit width, height and bytes per row (a row may be longer
 *   than four bytes times the width). A segmentation mask is one byte per pixel, rows packed.
 * - Callbacks are plain C function pointers. Capture callbacks arrive on the kit's capture queues
 *   ("ruru.screen", "ruru.camera") or a video file's thread ("ruru.file"), never on the caller's
 *   thread; the microphone sink on "ruru.mic". For one capture, frame and status callbacks never
 *   overlap and none runs once vc_capture_stop for it has returned. Pointers handed to a callback
 *   are valid only during the call.
 * - No function raises an exception across this boundary or ends the process on bad input.
 * - Every function except vc_find_webview may be called from any thread.
 */
#ifndef BRINDLECAST_KIT_H
#define BRINDLECAST_KIT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the buffer vc_camera_extension_error points to, terminating NUL included. */
#define VC_EXTENSION_ERROR_BYTES 512

/* One BGRA frame of a capture: context, width, height, bytes per row, first pixel byte,
 * timestamp in nanoseconds of the host clock (CLOCK_MONOTONIC). */
typedef void (*FrameCallback)(void* ctx, uint32_t width, uint32_t height, int64_t bytes_per_row,
                              const uint8_t* pixels, uint64_t ts_ns);
/* One status text of a capture; a text beginning "running" means frames flow. */
typedef void (*StatusCallback)(void* ctx, const char* status);
/* Microphone samples: 32-bit floats interleaved by channel, frame count, channel count, rate. */
typedef void (*MicSampleSink)(const float* samples, int32_t frames, int32_t channels,
                              double sample_rate);
/* Speech events; kind is a SpeechEventKind value, text may be null. */
typedef void (*SpeechCallback)(int32_t kind, const char* text);

/* Kinds of a speech event. 3 is never delivered to the application. */
typedef enum SpeechEventKind {
  VC_SPEECH_PARTIAL = 0,
  VC_SPEECH_FINAL = 1,
  VC_SPEECH_ERROR = 2,
  VC_SPEECH_INFO = 4
} SpeechEventKind;

/* Releases a text returned by the kit (null is accepted and ignored). */
void vc_free(char* text);

/* ---- Capture ---- */

/* Starts a capture described by the JSON description `spec` at `fps` frames per second
 * (clamped to 1..60). Returns the capture id (1 and up), or 0 on failure, in which case a heap
 * error text is stored in *err when `err` is not null. No callback follows a failed start. */
int64_t vc_capture_start(const char* spec, int32_t fps, FrameCallback frame, StatusCallback status,
                         void* ctx, char** err);
/* 1 when the running capture `id` handled `command` with `value`, else 0 (also for an unknown id).
 */
int32_t vc_capture_control(int64_t id, const char* command, int32_t value);
/* Stops and forgets capture `id`; an unknown id is ignored. No callback of that capture runs once
 * this has returned. */
void vc_capture_stop(int64_t id);

/* ---- Source listing and permissions ---- */

/* The source listing document (JSON object). */
char* vc_list_sources(void);
/* 1 granted, 0 not granted. A non-zero `prompt` may ask the user when undecided. */
int32_t vc_screen_permission(int32_t prompt);
/* 0 not determined, 1 granted, 2 denied or restricted. */
int32_t vc_camera_permission(int32_t prompt);
int32_t vc_mic_permission(int32_t prompt);

/* ---- Microphone ---- */

/* Starts the microphone `device_id`: null when it runs, else an error text. */
char* vc_mic_start(const char* device_id);
void vc_mic_stop(void);
/* The current level, 0 to 1. */
float vc_mic_level(void);
/* Registers the process-wide sample sink (null clears it). */
void vc_mic_set_sink(MicSampleSink sink);

/* ---- On-device speech recognition ---- */

/* 1 when on-device transcription can be used, else 0. */
int32_t vc_stt_available(void);
/* Starts a session for `locale` (null or empty: the kit picks one): 0 started, 1 not available. */
int32_t vc_stt_start(const char* locale, SpeechCallback callback);
/* JSON array of {"id", "name"} objects ("[]" when not available). */
char* vc_stt_languages(void);
void vc_stt_stop(void);

/* ---- On-device language model ---- */

/* 1 when the on-device model can answer, else 0. */
int32_t vc_llm_available(void);
/* The availability reason word. */
char* vc_llm_reason(void);
void vc_llm_prewarm(const char* instructions);
/* The answer JSON, or a text beginning "ERR:". Blocks up to `deadline_ms`. `camera_ids_json` and
 * `transitions_json` are JSON arrays of strings. */
char* vc_llm_ask(const char* system_text, const char* user_text, const char* camera_ids_json,
                 const char* transitions_json, int32_t deadline_ms);

/* ---- Person segmentation ---- */

/* A new segmenter handle (1 and up). */
int64_t vc_segment_create(void);
/* 0 fast, any other value balanced. */
void vc_segment_set_quality(int64_t handle, int32_t quality);
void vc_segment_destroy(int64_t handle);
/* 0 mask written; -9 no segmenter with that handle; -1 pixel buffer not created; -2 segmentation
 * failed; -3 no mask produced; -4 mask buffer too small. */
int32_t vc_segment_run(int64_t handle, const uint8_t* pixels, int32_t width, int32_t height,
                       int64_t bytes_per_row, uint8_t* mask, int64_t mask_capacity,
                       int32_t* mask_width, int32_t* mask_height);

/* ---- Virtual-camera client ---- */

/* 0 written; -1 default camera device not found; -2 property write failed. */
int32_t vc_ruru_sync(const char* config_list_json);
/* 1 when the system lists the device, else 0. */
int32_t vc_ruru_device_present(const char* device_uid);
/* 0 sink stream started; -1 no device before the timeout; -2 no sink stream queue; -3 stream start
 * failed. */
int32_t vc_ruru_start(const char* device_uid, int32_t width, int32_t height, int32_t fps,
                      int32_t timeout_ms);
void vc_ruru_stop(const char* device_uid);
/* 0 queued; 1 dropped; -1 stream not open, no buffer pool or size differs from the open stream;
 * -2 device gone; -3 format description or sample buffer not created. `ts` is not used. */
int32_t vc_ruru_push(const char* device_uid, uint32_t width, uint32_t height, int64_t bytes_per_row,
                     const uint8_t* pixels, uint64_t ts);

/* ---- Camera-extension installation and status ---- */

/* 1 activation request submitted; 5 the extension is not inside the install tree. */
int32_t vc_install_camera_extension(void);
/* 6 deactivation request submitted. */
int32_t vc_uninstall_camera_extension(void);
void vc_refresh_camera_extension(void);
/* The state code 0 to 8. */
int32_t vc_camera_extension_status(void);
/* Text of the last failed request: a kit-owned NUL-terminated buffer, never freed by the caller.
 * It stays unchanged until the same thread calls this function again. */
const char* vc_camera_extension_error(void);
int32_t vc_camera_extension_error_code(void);

/* ---- Window and process helpers ---- */

/* true when the system settings page was opened. */
bool vc_open_extension_settings(void);
/* Non-zero begins the process activity, zero ends it. */
void vc_activity(int32_t on);
/* Makes a window an unobtrusive, always-drawing off-screen window. */
void vc_stealth_window(void* window);
/* The first web view in the view tree of `view`, or null. Main thread only. */
void* vc_find_webview(void* view);

#ifdef __cplusplus
}
#endif

#endif /* BRINDLECAST_KIT_H */
