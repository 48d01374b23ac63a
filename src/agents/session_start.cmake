# A live session's configuration options and the capacity model switch.
corvane_library(corvane_agents_session_options
  SOURCES session/options.cpp session/capacity.cpp
  DEPS corvane_agents_session_object corvane_agents_session_echo_checks corvane_agents_engines
       nlohmann_json::nlohmann_json fmt::fmt)
