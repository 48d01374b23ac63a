# The model selection record of a session start.
corvane_library(corvane_agents_model_selection SOURCES model_selection.cpp
  DEPS corvane_agents_workload nlohmann_json::nlohmann_json)
