# One start attempt, its retries, and the admitted start over the backups.
corvane_library(corvane_agents_commands_attempts
  SOURCES commands/attempt_neighbours.cpp commands/admitted_start.cpp commands/start_inner.cpp
          commands/start_attempt.cpp commands/start_once.cpp
  DEPS corvane_agents_commands_spawn corvane_agents_launch corvane_agents_commands_prepared corvane_agents_commands_launch
       corvane_agents_start_checks corvane_agents_model_selection corvane_agents_usage corvane_agents_options
       corvane_agents_profiles corvane_agents_engines corvane_agents_mod corvane_auth corvane_framework
       nlohmann_json::nlohmann_json fmt::fmt)
