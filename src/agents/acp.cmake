corvane_library(corvane_agents_acp
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/acp/core.cpp ${CMAKE_CURRENT_LIST_DIR}/acp/errors.cpp
          ${CMAKE_CURRENT_LIST_DIR}/acp/connection.cpp ${CMAKE_CURRENT_LIST_DIR}/acp/pump.cpp
  DEPS corvane_agents_process corvane_agents_local_secrets corvane_agents_redact corvane_agents_resources_enforcer
       corvane_json corvane_log corvane_rt nlohmann_json::nlohmann_json fmt::fmt)
