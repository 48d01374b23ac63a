# The session sink's turn-time waits: turn admission, the capacity-failure
# check and the blocked session's ending, registered on the application.
corvane_library(corvane_agents_commands_waits
  SOURCES commands/turn_waits.cpp commands/handoff_blocked.cpp commands/handoff_start.cpp commands/refresh_start.cpp
  DEPS corvane_agents_commands_turn_admission corvane_agents_commands_attempts corvane_agents_commands_spawn corvane_agents_session_commands
       corvane_agents_commands_sink corvane_agents_inbox corvane_agents_launch corvane_agents_report corvane_agents_mod
       corvane_agents_capacity_checks corvane_agents_limits corvane_agents_desktop_api corvane_agents_disk corvane_framework corvane_rt
       corvane_agents_recovery_checkpoint corvane_agents_marked corvane_agents_journal corvane_log
       nlohmann_json::nlohmann_json fmt::fmt)
