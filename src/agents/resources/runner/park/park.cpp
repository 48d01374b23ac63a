/*
 * Gives a control's text by looking it up in control_words.
 */
#include "agents/resources/runner/park/park.h"

namespace corvane::agents::resources {

std::string_view word(Control control) { return control_words.to_word(control); }

}  // namespace corvane::agents::resources
