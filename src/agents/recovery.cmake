# Restart recovery: classification, settlements, the pre-acknowledgement
# check, settling cancelled inputs, suppression and the recovery tick.
corvane_library(corvane_agents_recovery
  SOURCES recovery.cpp recovery_start.cpp recovery_settle.cpp recovery_suppress.cpp recovery_tick.cpp recovery_run.cpp
  DEPS corvane_agents_mod corvane_agents_session_object corvane_agents_recovery_wire corvane_agents_recovery_checkpoint
       corvane_agents_context_refresh corvane_agents_context_refresh_engine corvane_agents_commands_waits corvane_agents_report
       corvane_agents_launch corvane_agents_refresh_store corvane_agents_journal corvane_agents_profiles
       corvane_agents_supervisor corvane_agents_resources_runner corvane_agents_disk corvane_notify corvane_machine
       corvane_auth corvane_framework corvane_rt corvane_log fmt::fmt)
# Start-up classifies and the session lists decorate through this module,
# which reads the state start-up builds: the two libraries lean on each other.
target_link_libraries(corvane_agents_mod PUBLIC corvane_agents_recovery)
