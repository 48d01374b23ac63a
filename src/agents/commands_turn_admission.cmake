# A running session's turn admission after a capacity refusal.
corvane_library(corvane_agents_commands_turn_admission
  SOURCES commands/turn_admission.cpp
  DEPS corvane_agents_commands_prepared corvane_agents_commands_launch corvane_agents_mod corvane_agents_session_options
       corvane_agents_usage corvane_agents_engines corvane_agents_profiles corvane_framework)
