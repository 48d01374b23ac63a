# The echo-match rule of requested option values, with Claude's model names.
corvane_library(corvane_agents_session_echo SOURCES session_echo.cpp
  DEPS corvane_agents_descriptors nlohmann_json::nlohmann_json fmt::fmt)
