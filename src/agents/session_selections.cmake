# The session selection rules shared across the agent side. They read the
# agents state's registries by header alone.
corvane_library(corvane_agents_session_selections
  SOURCES session/selections.cpp
  DEPS corvane_agents_session corvane_agents_session_object)
