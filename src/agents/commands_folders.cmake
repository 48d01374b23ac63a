# The prepared start's folders, ids and start metadata.
corvane_library(corvane_agents_commands_folders
  SOURCES commands/start_folders.cpp
  DEPS corvane_agents_commands_prepared corvane_agents_start_checks corvane_agents_mod corvane_agents_journal
       corvane_agents_profiles corvane_agents_session_lifecycle corvane_agents_model_selection corvane_agents_usage corvane_agents_workload corvane_rt
       nlohmann_json::nlohmann_json fmt::fmt)
# The scoped tool grant a start mints before the adapter runs.
corvane_library(corvane_agents_commands_grant
  SOURCES commands/start_grant.cpp
  DEPS corvane_agents_start_checks corvane_agents_session corvane_agents_model_selection corvane_agents_engines corvane_agents_workload corvane_agents_broker corvane_auth corvane_machine
       corvane_net corvane_json corvane_log corvane_rt nlohmann_json::nlohmann_json fmt::fmt)
