# A live session's configuration options and the capacity model switch.
corvane_library(corvane_agents_session_options
  SOURCES session/options.cpp session/capacity.cpp
  DEPS corvane_agents_session_object corvane_agents_session_echo_checks corvane_agents_engines
       nlohmann_json::nlohmann_json fmt::fmt)

# The start of a live session: checks, first records, the engine
# conversation, requested options and the hand-over.
corvane_library(corvane_agents_session_start
  SOURCES session/start.cpp session/start_conversation.cpp session/start_options.cpp
  DEPS corvane_agents_session_options corvane_agents_session_lifecycle corvane_agents_session_echo_checks
       corvane_agents_engines corvane_agents_workload corvane_rt corvane_log nlohmann_json::nlohmann_json fmt::fmt)
