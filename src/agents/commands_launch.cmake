# The launch pipeline's account helpers, ownership and launch-authority
# checks, owned launch settings, accepted-start records and continuation
# starts.
corvane_library(corvane_agents_commands_launch
  SOURCES commands/start_accounts.cpp commands/accepted_start.cpp commands/owned_agents.cpp
          commands/owned_launch.cpp commands/launch_authority.cpp commands/continuation_start.cpp
  DEPS corvane_agents_start_checks corvane_agents_mod corvane_agents_model_selection corvane_agents_session_echo_checks corvane_agents_usage
       corvane_agents_permission_preference corvane_agents_profiles corvane_agents_engines corvane_agents_journal
       corvane_agents_repos corvane_agents_workload corvane_agents_session_object corvane_agents_session_echo corvane_auth corvane_machine_state corvane_framework corvane_net corvane_rt corvane_log
       nlohmann_json::nlohmann_json fmt::fmt)
