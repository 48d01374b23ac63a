#pragma once

// Where a web view's main frame goes, decided on the address it is really
// loading (after its redirects) and before any of that document is shown or
// runs.

#include "framework/app.h"

namespace corvane::framework {

// Asks `hook` about every main-frame load of every window: at its response,
// before the document is committed, and for a load that failed before any
// response came (an address that nothing served; its error page would be
// shown otherwise). A denied load ends there and the view keeps the document
// it shows. WebKit asks about a navigation's request earlier, but names no
// frame there, so only here is the load known to be the main frame's. GUI
// thread; set before the first window exists.
void on_main_frame_load(App& app, NavigationHook hook);

}  // namespace corvane::framework
