# Platform-ordered engine steps: their records, the turn's rules, the tools
# registry with the step's MCP server, and the clean-up of what a step leaves on disk.
corvane_library(corvane_agents_engine_step
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_step/records.cpp ${CMAKE_CURRENT_LIST_DIR}/engine_step/turn.cpp
          ${CMAKE_CURRENT_LIST_DIR}/engine_step/cleanup.cpp ${CMAKE_CURRENT_LIST_DIR}/engine_step/step_tools.cpp
  DEPS corvane_agents corvane_agents_acp corvane_agents_google_boundary corvane_agents_usage corvane_json corvane_log
       corvane_rt nlohmann_json::nlohmann_json fmt::fmt)
# The model lists of the Claude accounts, for the setup report.
corvane_library(corvane_agents_engine_step_models
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_step/models.cpp
  DEPS corvane_agents_engine_step corvane_agents_session_echo corvane_agents_options corvane_agents_engines
       nlohmann_json::nlohmann_json)
# The step's door to the platform.
corvane_library(corvane_agents_engine_step_door
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_step/door.cpp
  DEPS corvane_agents_engine_step corvane_auth corvane_machine corvane_framework corvane_net corvane_rt
       nlohmann_json::nlohmann_json fmt::fmt)
# Preparing, running and serving a step, which read the agents state.
corvane_library(corvane_agents_engine_step_run
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_step/converse.cpp ${CMAKE_CURRENT_LIST_DIR}/engine_step/step_run.cpp
          ${CMAKE_CURRENT_LIST_DIR}/engine_step/prepare.cpp ${CMAKE_CURRENT_LIST_DIR}/engine_step/service.cpp
  DEPS corvane_agents_engine_step_door corvane_agents_broker_app corvane_agents_mod corvane_agents_engines corvane_agents_claude_wrapper
       corvane_agents_session_echo corvane_agents_profiles corvane_agents_entry corvane_agents_login corvane_auth corvane_machine_state
       corvane_framework corvane_rt corvane_log nlohmann_json::nlohmann_json fmt::fmt)
