// A scripted stand-in for the kit's functions: one process-wide script that each test resets,
// and a KitApi whose entries read it and record what they were given. Texts it returns are heap
// copies that the bridge must release with `free` (counted).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mac/kit_api.h"

namespace brindlecast_lib::mac::testing {

struct FakeKit {
  std::mutex mu;
  // Scripted answers (null texts stay null).
  std::optional<std::string> start_error;  // capture_start fails with it when set
  bool start_error_null = false;           // capture_start fails without a text
  std::int64_t next_id = 41;
  std::int32_t control_answer = 1;
  std::optional<std::string> listing;
  std::optional<std::string> mic_error;
  std::int32_t stt_available = 1;
  std::int32_t stt_start_answer = 0;
  std::optional<std::string> languages;
  std::int32_t llm_available = 0;
  std::string llm_reason = "unavailable";
  std::optional<std::string> llm_answer;
  std::int32_t segment_code = 0;
  std::int32_t mask_w = 0, mask_h = 0;

  // What the kit was given.
  std::vector<std::string> specs;
  std::vector<std::int32_t> fps;
  std::vector<void*> ctxs;
  std::vector<std::int64_t> stopped;
  std::vector<std::string> commands;
  std::vector<std::int32_t> values;
  std::vector<std::string> mic_ids;
  std::vector<std::string> locales;
  SpeechCallback speech = nullptr;
  int stt_stops = 0;
  std::vector<std::string> prewarms;
  std::vector<std::vector<std::string>> asks;  // system, user, cameras, transitions
  std::vector<std::int32_t> deadlines;
  std::vector<std::int64_t> segment_destroyed;
  std::vector<std::int32_t> qualities;
  std::vector<std::int64_t> run_bpr, run_capacity;
  std::vector<const std::uint8_t*> run_pixels;
  std::vector<std::uint8_t*> run_masks;
  std::int64_t next_segmenter = 7;

  std::atomic<int> frees{0};
  // Called by capture_stop, with the context of the stopped capture (still alive then).
  void (*on_stop)(void* ctx) = nullptr;
};

FakeKit& fake();
// Puts a fresh script in place.
void reset_fake();
// The table of the fake's functions.
const KitApi& fake_api();

}  // namespace brindlecast_lib::mac::testing
