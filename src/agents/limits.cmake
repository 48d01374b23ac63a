# Rate-limit facts, remembered limits, their merge onto engine rows, and
# capacity reconciliation and the heartbeat's usage snapshot.
corvane_library(corvane_agents_limits
  SOURCES mod/limits.cpp mod/reconcile.cpp mod/usage_snapshot.cpp
  DEPS corvane_agents_mod corvane_agents_capacity corvane_agents_usage corvane_agents_options corvane_agents_engines nlohmann_json::nlohmann_json)
