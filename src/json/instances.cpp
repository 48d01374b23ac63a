// The one copy of what the header in extern/ declares, for every binary that
// uses the JSON library.
#define CORVANE_JSON_INSTANTIATING
#include <nlohmann/json.hpp>

CORVANE_JSON_INSTANCES()
