// The C interface as the application sees it: owned texts, the extension error buffer, bad input
// answered with result codes, and the conventions every function shares.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "BrindleCastKit.h"
#include "json/json.h"
#include "kit_text.h"

namespace {

// Takes ownership: the pointer is dead after this call. A null is recorded as a failure but still
// gives an empty string, so the test can go on.
std::string take(char* text) {
  EXPECT_NE(text, nullptr);
  std::string s = text ? text : "";
  vc_free(text);
  return s;
}

TEST(KitInterfaceTest, FreeAcceptsNull) { vc_free(nullptr); }

TEST(KitInterfaceTest, OwnedTextsAreHeapCopiesTheCallerFrees) {
  const auto listing = brindlecast_core::json::parse(take(vc_list_sources()));
  EXPECT_TRUE(listing.is_object());
  for (const char* key : {"displays", "windows", "cameras", "microphones"}) {
    ASSERT_NE(listing.find(key), nullptr) << key;
    EXPECT_TRUE(listing.find(key)->is_array()) << key;
  }
  EXPECT_TRUE(brindlecast_core::json::parse(take(vc_stt_languages())).is_array());
  EXPECT_FALSE(take(vc_llm_reason()).empty());
  // Either an answer or an error text passes here; what matters is that the caller gets a text it
  // can free.
  const std::string answer = take(vc_llm_ask("system", "user", R"(["wide"])", R"(["cut"])", 100));
  EXPECT_FALSE(answer.empty());
  // A returned text is the reason for a failure and must be freed. Null means the microphone is
  // running, so that branch has to stop it again.
  if (char* mic = vc_mic_start("no such microphone")) {
    EXPECT_GT(std::strlen(mic), 0u);
    vc_free(mic);
  } else {
    vc_mic_stop();
  }
}

TEST(KitInterfaceTest, CaptureStartFailuresGiveTheirTextOrToleratesNullErr) {
  // A null spec and a display_id of the wrong JSON type share one text, while a missing field and
  // an unknown type are named.
  const std::pair<const char*, const char*> cases[] = {
      {nullptr, "invalid source spec"},
      {"{\"type\":\"display\",\"display_id\":\"1\"}", "invalid source spec"},
      {"{\"type\":\"window\"}", "missing window_id"},
      {"{\"type\":\"test_pattern\"}", "unsupported source type test_pattern"},
  };
  for (const auto& [spec, text] : cases) {
    char* err = nullptr;
    EXPECT_EQ(vc_capture_start(spec, 30, nullptr, nullptr, nullptr, &err), 0);
    EXPECT_EQ(take(err), text);
    // The same failure with nowhere to put the text must still answer 0.
    EXPECT_EQ(vc_capture_start(spec, 30, nullptr, nullptr, nullptr, nullptr), 0);
  }
}

TEST(KitInterfaceTest, UnknownIdsAndHandlesAreHarmless) {
  EXPECT_EQ(vc_capture_control(0, "pause", 1), 0);
  EXPECT_EQ(vc_capture_control(987654321, "pause", 1), 0);
  vc_capture_stop(987654321);
  // Recognisable values, so that a write to the outputs would show. The refused run must leave
  // them at 77 and 88.
  std::int32_t w = 77, h = 88;
  std::uint8_t px[16] = {}, mask[4] = {};
  EXPECT_EQ(vc_segment_run(987654321, px, 2, 2, 8, mask, 4, &w, &h), -9);
  EXPECT_EQ(w, 77);
  EXPECT_EQ(h, 88);
  vc_segment_set_quality(987654321, 1);
  vc_segment_destroy(987654321);
}

TEST(KitInterfaceTest, SegmenterHandlesRiseAndADestroyedHandleIsUnknown) {
  const std::int64_t a = vc_segment_create();
  const std::int64_t b = vc_segment_create();
  EXPECT_GE(a, 1);
  // Handles are consecutive, which holds only while nothing else creates a segmenter between the
  // two calls.
  EXPECT_EQ(b, a + 1);
  vc_segment_destroy(a);
  std::int32_t w = 5, h = 6;
  std::uint8_t px[16] = {}, mask[4] = {};
  EXPECT_EQ(vc_segment_run(a, px, 2, 2, 8, mask, 4, &w, &h), -9);
  EXPECT_EQ(w, 5);
  EXPECT_EQ(h, 6);
  vc_segment_destroy(b);
  // Both earlier handles are gone by now, yet the new one is higher: numbers are not reused, so a
  // stale handle cannot reach a newer segmenter.
  EXPECT_GT(vc_segment_create(), b);
}

TEST(KitInterfaceTest, EmptyLocaleStartsLikeNoLocale) {
  // The two results are compared with each other and not with a fixed code, so the test does not
  // depend on speech being available. The stop in between keeps the first start from affecting the
  // second.
  const std::int32_t with_null = vc_stt_start(nullptr, nullptr);
  vc_stt_stop();
  const std::int32_t with_empty = vc_stt_start("", nullptr);
  vc_stt_stop();
  EXPECT_EQ(with_null, with_empty);
}

TEST(KitInterfaceTest, ExtensionErrorIsCutAtACharacterBoundaryAndStaysUntilTheNextCall) {
  // 255 two-byte characters and one more: 512 bytes; 511 would end inside the last character.
  std::string long_text;
  for (int i = 0; i < 256; ++i) long_text += "\u00e9";
  brindlecast_kit::set_extension_error(long_text, 42);
  // The pointer is kept on purpose: it is read again after the next error is set, to show that
  // setting an error does not touch text already handed out.
  const char* text = vc_camera_extension_error();
  EXPECT_EQ(std::strlen(text), 510u);
  EXPECT_EQ(std::string(text), long_text.substr(0, 510));
  EXPECT_EQ(vc_camera_extension_error_code(), 42);

  brindlecast_kit::set_extension_error("request failed (code 1)", 1);
  EXPECT_EQ(std::strlen(text), 510u);  // unchanged until this thread asks again
  EXPECT_STREQ(vc_camera_extension_error(), "request failed (code 1)");
  EXPECT_EQ(vc_camera_extension_error_code(), 1);
}

TEST(KitInterfaceTest, ExtensionErrorReadsAreWholeWhileAnotherThreadWrites) {
  // The two texts differ in both length and letter, so a mixture or a cut copy equals neither of
  // them.
  const std::string a(300, 'a'), b(200, 'b');
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) brindlecast_kit::set_extension_error(i % 2 ? a : b, i);
    done.store(true);
  });
  int torn = 0;
  while (!done.load()) {
    const std::string seen = vc_camera_extension_error();
    // Before the writer's first round the reader may still see no error or the text left by the
    // test above, so both are accepted.
    if (seen != a && seen != b && !seen.empty() && seen != "request failed (code 1)") ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0);
  // The error is shared by the process, so it is reset for whatever runs next.
  brindlecast_kit::set_extension_error("", 0);
}

}  // namespace
