# A private-lane session's input bindings (stand-in of the private lanes).
corvane_library(corvane_agents_personal_inputs SOURCES personal_inputs.cpp
  DEPS corvane_agents_session_object corvane_auth nlohmann_json::nlohmann_json)
