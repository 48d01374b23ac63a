# The page commands that change, end or report on one session.
corvane_library(corvane_agents_session_changes
  SOURCES commands/close.cpp commands/add_folder.cpp commands/arrange.cpp commands/share_result.cpp
          commands/start_refused.cpp
  DEPS corvane_agents_session_commands corvane_agents_commands_accounts corvane_agents_commands_launch
       corvane_agents_commands_attempts corvane_agents_start_checks corvane_agents_results corvane_agents_report
       corvane_agents_workload corvane_agents_mod corvane_agents_session_object corvane_auth corvane_machine_state
       corvane_framework corvane_rt corvane_log nlohmann_json::nlohmann_json fmt::fmt)
target_link_libraries(corvane_agents_session_changes PRIVATE PkgConfig::GLIB)
