/*
 * Lists a PulseAudio server's microphones by running a private main loop on the calling thread.
 * The lister waits twice on that loop, for the connection to settle and then for the source list,
 * and both waits share one deadline. The list callback runs inside the loop, so the results it
 * gathers on the caller's stack need no lock. A failed connection or a timeout gives an empty
 * list.
 */
#include "pulse/mic_list.h"

#include <pulse/pulseaudio.h>

#include <memory>

namespace brindlecast_platform::capture::pulse {

namespace {

struct Loop {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = nullptr;
  // The context goes first, because it was created on this loop's API.
  ~Loop() {
    if (context != nullptr) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    pa_mainloop_free(loop);
  }
  // Runs the loop until `done` holds or the deadline passes; false on the deadline.
  template <class F>
  bool run_until(F done, std::chrono::steady_clock::time_point deadline) {
    while (!done()) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      // The time left is worked out anew each round, so frequent wakeups cannot stretch the
      // deadline; 3 s starts as 3000000 microseconds.
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
      if (pa_mainloop_prepare(loop, static_cast<int>(us)) < 0 || pa_mainloop_poll(loop) < 0 ||
          pa_mainloop_dispatch(loop) < 0) {
        return false;
      }
    }
    return true;
  }
};

struct Collect {
  std::vector<MicDesc> mics;
  bool done = false;
};

void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* c = static_cast<Collect*>(data);
  // A nonzero `eol` marks the end of the list or an error, and no source comes with it.
  if (eol != 0 || info == nullptr) {
    c->done = true;
    return;
  }
  if (info->monitor_of_sink != PA_INVALID_INDEX) return;
  c->mics.push_back({info->name ? info->name : "", info->description ? info->description : ""});
}

}  // namespace

std::vector<MicDesc> PulseLister::microphones() {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  Loop l;
  if (l.loop == nullptr) return {};
  l.context = pa_context_new(pa_mainloop_get_api(l.loop), "BrindleCast");
  if (l.context == nullptr) return {};
  if (pa_context_connect(l.context, server_.empty() ? nullptr : server_.c_str(),
                         PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return {};
  }
  const auto settled = [&] {
    const pa_context_state_t s = pa_context_get_state(l.context);
    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
  };
  if (!l.run_until(settled, deadline) || pa_context_get_state(l.context) != PA_CONTEXT_READY)
    return {};
  Collect collect;
  pa_operation* op = pa_context_get_source_info_list(l.context, on_source, &collect);
  if (op == nullptr) return {};
  // A lost connection also ends this wait, since the callback may then not come; hence the second
  // look at `collect.done`.
  const bool finished = l.run_until(
      [&] { return collect.done || !PA_CONTEXT_IS_GOOD(pa_context_get_state(l.context)); },
      deadline);
  pa_operation_cancel(op);  // harmless once done; the callback must not run after we return
  pa_operation_unref(op);
  if (!finished || !collect.done) return {};
  return collect.mics;
}

}  // namespace brindlecast_platform::capture::pulse
