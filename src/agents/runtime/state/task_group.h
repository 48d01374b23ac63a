#pragma once

// The agent side's task group: every task of the agent side runs in it, and
// the agent side's stop cancels and joins it.

#include "rt/task_group.h"

namespace corvane::agents {

class AgentsState;

[[nodiscard]] inline rt::TaskGroup& task_group(rt::Runtime& runtime) { return rt::tasks_of<AgentsState>(runtime); }

}  // namespace corvane::agents
