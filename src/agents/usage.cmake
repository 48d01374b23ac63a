# The account-limit records sessions and start failures carry.
corvane_library(corvane_agents_usage SOURCES usage.cpp DEPS corvane_agents_engines nlohmann_json::nlohmann_json)
