# The Google helper's tool boundary, as the session's pump and permission
# answers read it.
corvane_library(corvane_agents_google_boundary
  SOURCES google_boundary.cpp
  DEPS corvane_agents_session nlohmann_json::nlohmann_json fmt::fmt)
