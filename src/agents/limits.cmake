# Rate-limit facts, remembered limits and their merge onto engine rows.
corvane_library(corvane_agents_limits
  SOURCES mod/limits.cpp
  DEPS corvane_agents_mod corvane_agents_capacity corvane_agents_options corvane_agents_engines nlohmann_json::nlohmann_json)
