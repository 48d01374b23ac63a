#include "framework/gui_call.h"

#include <glib.h>

namespace corvane::framework {

bool on_gui_thread() { return g_main_context_is_owner(g_main_context_default()) == TRUE; }

}  // namespace corvane::framework
