# The live session object: its locked state, state machine and journal,
# continuation and scoped tools.
corvane_library(corvane_agents_session_object
  SOURCES session/port.cpp session/object.cpp session/state.cpp session/continuation.cpp
  DEPS corvane_agents_session corvane_agents_model_selection corvane_agents_workload corvane_agents_usage corvane_agents_permission_preference
       corvane_agents_acp corvane_agents_process corvane_agents_descriptors
       corvane_agents_resources_enforcer corvane_agents_marked corvane_rt corvane_log nlohmann_json::nlohmann_json fmt::fmt)
