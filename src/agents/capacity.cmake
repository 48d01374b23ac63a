# The capacity cache (a stand-in until the account-limits module lands).
corvane_library(corvane_agents_capacity SOURCES capacity.cpp
  DEPS corvane_agents_usage corvane_agents_engines corvane_rt nlohmann_json::nlohmann_json)
