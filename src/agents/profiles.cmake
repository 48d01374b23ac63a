corvane_library(corvane_agents_profiles SOURCES profiles.cpp
  DEPS corvane_durable corvane_json nlohmann_json::nlohmann_json fmt::fmt)
