corvane_library(corvane_agents_local_secrets SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_secrets.cpp
  DEPS nlohmann_json::nlohmann_json)
