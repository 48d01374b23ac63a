corvane_library(corvane_agents_outbox SOURCES outbox.cpp
  DEPS corvane_durable corvane_json corvane_log nlohmann_json::nlohmann_json fmt::fmt)
