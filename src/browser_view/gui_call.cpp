/*
 * Tells whether the calling thread currently owns GLib's default main context.
 */
#include "browser_view/gui_call.h"

#include <glib.h>

namespace corvane::browser_view {

bool on_gui_thread() { return g_main_context_is_owner(g_main_context_default()) == TRUE; }

}  // namespace corvane::browser_view
