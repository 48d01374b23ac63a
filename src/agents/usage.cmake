# The account-limit records sessions and start failures carry, and the usage
# reads (stand-ins until the account-limits module lands).
corvane_library(corvane_agents_usage SOURCES usage.cpp usage_read.cpp
  DEPS corvane_agents_engines corvane_agents_process corvane_rt nlohmann_json::nlohmann_json)
