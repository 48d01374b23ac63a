# The capacity cache (a stand-in until the account-limits module lands).
corvane_library(corvane_agents_capacity SOURCES capacity.cpp DEPS nlohmann_json::nlohmann_json)
