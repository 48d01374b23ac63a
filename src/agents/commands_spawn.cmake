# The prepared start's last phase: the services it uses of neighbours, the
# spawn gate, the session's start, registration and retirement.
corvane_library(corvane_agents_commands_spawn
  SOURCES commands/start_services.cpp commands/prepared_session.cpp commands/start_spawn.cpp commands/spawn_gate.cpp
          commands/start_register.cpp commands/retire_attempt.cpp
  DEPS corvane_agents_commands_prepared corvane_agents_commands_folders corvane_agents_commands_grant
       corvane_agents_commands_launch corvane_agents_commands_sink corvane_agents_start_checks
       corvane_agents_resources_enforcer corvane_agents_resources_runner corvane_agents_claude_wrapper corvane_agents_workload corvane_agents_acp corvane_agents_engines corvane_agents_session_start corvane_agents_mod
       corvane_agents_report corvane_auth corvane_machine corvane_framework corvane_rt corvane_log
       nlohmann_json::nlohmann_json fmt::fmt)
