#pragma once
// The command families. Each file registers its commands with their argument readers; the
// router's table is the union of all of them.

#include <string>

#include "lib/router.h"

namespace brindlecast_lib::commands {

using router::Answer;
using router::Call;
using router::Runs;
using router::Table;
using router::Work;

// Nothing on success, else the failure text of the error (a text, or a CameraError's display
// text).
template <class R>
Answer done(const R& result) {
  if (result.ok()) return Answer::nothing();
  return Answer::failure(router::err(result.error()));
}

void add_source_commands(Table& t);     // sources, roles, previews
void add_camera_commands(Table& t);     // virtual cameras
void add_system_commands(Table& t);     // platform, permissions, microphone, camera extension
void add_studio_commands(Table& t);     // studios and studio thumbnails
void add_director_commands(Table& t);   // director, speech and models
void add_presenter_commands(Table& t);  // presenter, display, keying, performance
void add_log_commands(Table& t);        // diagnostics and log export
void add_window_commands(Table& t);     // renderer and overlay windows

}  // namespace brindlecast_lib::commands
