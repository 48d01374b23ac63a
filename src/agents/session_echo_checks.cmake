# The echo checks of a session's requested model, effort and permission.
corvane_library(corvane_agents_session_echo_checks SOURCES session_echo_checks.cpp
  DEPS corvane_agents_session_echo corvane_agents_model_selection corvane_agents_permission_preference
       corvane_agents_engines corvane_agents_session nlohmann_json::nlohmann_json)
