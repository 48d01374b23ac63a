# The secret scrubber and the local secrets tool server with its state.
corvane_library(corvane_agents_local_secrets
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_secrets.cpp ${CMAKE_CURRENT_LIST_DIR}/local_secrets_tools.cpp
  DEPS corvane_agents_process corvane_json corvane_log corvane_rt nlohmann_json::nlohmann_json fmt::fmt)
