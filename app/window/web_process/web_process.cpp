// The program's part in each web process WebKit starts for the view, loaded before the page.
//
// WebKit's media session puts a media player of its own on the session bus for the page's audio elements
// ("<app id>.Sandboxed.instance-N"), whatever the view's settings say: a second player for one program,
// which desktops list first. It looks the bus up when an element starts playing; this process is given no
// bus to find, so the program's own player stays the only one. Nothing else here needs the session bus
// (the accessibility bus comes from the window's process).

#include <webkit2/webkit-web-extension.h>

#include <cstdlib>

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null", 1); // the program's own "no bus" address
}
