/*
 * Reads and writes the transition preferences under the same three keys in both directions, with a
 * missing duration kept distinct from a duration of zero.
 */
#include "config/transition_prefs.h"

namespace brindlecast_core::config {

TransitionPrefs json_read(json::Tag<TransitionPrefs>, json::ObjectReader& r) {
  r.set_unknown(json::Unknown::Skip);
  TransitionPrefs prefs;
  prefs.style = r.req<TransitionStyle>("style");
  prefs.dissolve_ms = r.opt<std::uint32_t>("dissolve_ms");
  prefs.track_ms = r.opt<std::uint32_t>("track_ms");
  return prefs;
}

void json_write(json::ObjectWriter& w, const TransitionPrefs& prefs) {
  w.add("style", prefs.style).add("dissolve_ms", prefs.dissolve_ms).add("track_ms", prefs.track_ms);
}

}  // namespace brindlecast_core::config
