#pragma once
// Makes a GTK window practically invisible while it stays mapped, so the page in it keeps
// running at full rate: nearly transparent, click-through, below other windows, on every
// workspace, out of the task bar and pager, never focused. Main thread only.

namespace brindlecast_platform::shell {

// `gtk_window` is a GtkWindow*.
void make_stealth(void* gtk_window);

}  // namespace brindlecast_platform::shell
