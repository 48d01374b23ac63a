corvane_library(corvane_agents_session SOURCES session.cpp session_events.cpp session_turns.cpp
  DEPS corvane_json nlohmann_json::nlohmann_json)
