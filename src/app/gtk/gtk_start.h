#pragma once
// Starting GTK for this program: the web engine's and GDK's GPU set-up turned off first.
#include <gio/gio.h>

namespace talvira {

// Starts GTK on the default display; false when there is none. Neither window ever draws
// with OpenGL (the pages render without acceleration), so GTK is kept from loading the GL
// driver, which its X11 backend otherwise does at once to choose visuals (about 25 MiB
// resident for Mesa's software driver, for the life of the process).
bool start_gtk();

// Keeps what `start_gtk` set for the web engine out of a program started through `context`
// (the browser the app opens).
void keep_engine_settings_out(GAppLaunchContext* context);

}  // namespace talvira
