# The model selection and the typed failure of a session start.
corvane_library(corvane_agents_model_selection SOURCES model_selection.cpp model_selection_resolve.cpp
  DEPS corvane_agents_workload corvane_agents_engines corvane_agents_profiles corvane_agents_session_echo
       corvane_agents_session corvane_json nlohmann_json::nlohmann_json)
