#include "agents/commands/launch/attempts/attempt_neighbours.h"

#include <algorithm>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/readiness.h"

