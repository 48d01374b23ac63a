#include "agents/commands/attempt_neighbours.h"

#include <algorithm>

#include "agents/engines/descriptors.h"
#include "agents/engines/readiness.h"

