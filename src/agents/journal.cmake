corvane_library(corvane_agents_journal SOURCES journal.cpp
  DEPS corvane_agents corvane_durable corvane_json corvane_log nlohmann_json::nlohmann_json fmt::fmt)
