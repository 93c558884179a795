#pragma once
// A lost X server (the session ended, the server crashed) ends the program the orderly way,
// as a logout's SIGTERM does: the window is closed and the teardown runs (the broadcast is
// stopped, the settings saved, the tray's files removed). Left to itself, Xlib ends the
// process on the spot from whichever thread first notices.

struct _XDisplay;

namespace parlowind::app {

// For one Xlib connection of ours: its loss closes the window instead of ending the process.
// Also (re)installs the process-wide handler, which a library may have replaced (GTK does).
void close_window_on_display_loss(_XDisplay* display);

// The same for the window toolkit's own connection (after the toolkit is initialised).
void close_window_on_toolkit_display_loss();

// Whether a connection has been lost since the start.
bool display_lost();

}  // namespace parlowind::app
